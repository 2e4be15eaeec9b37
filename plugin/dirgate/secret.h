/* Secret: a password as the bytes it is, with its length.
 *
 * A password travels from the client's packet to the directory's bind in
 * one of these: never cut, never taken up to a zero byte, never copied into
 * a fixed field. The bytes live in one heap block sized for them, which is
 * wiped when the secret is cleared, replaced or destroyed; the object is
 * move-only, so no copy is left behind unwiped. The block also ends in a
 * zero byte after the last one counted, for library calls that read a C
 * text; size() alone says how many bytes the secret holds.
 */
#ifndef DIRGATE_SECRET_H
#define DIRGATE_SECRET_H

#include <string.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace dirgate {

class Secret {
 public:
  Secret() = default;
  Secret(const char *bytes, std::size_t size) { assign(bytes, size); }
  ~Secret() { clear(); }
  Secret(Secret &&other) noexcept
      : bytes_(std::move(other.bytes_)), size_(other.size_) {
    other.size_ = 0;
  }
  Secret &operator=(Secret &&other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  /* Replaces the bytes held (the old ones are wiped) by `size` bytes from
   * `bytes`, zero bytes included. */
  void assign(const char *bytes, std::size_t size) {
    clear();
    if (size == 0) return;
    bytes_.reset(new char[size + 1]);
    std::memcpy(bytes_.get(), bytes, size);
    bytes_[size] = '\0';
    size_ = size;
  }
  /* Wipes and frees the bytes. */
  void clear() {
    if (bytes_) explicit_bzero(bytes_.get(), size_ + 1);
    bytes_.reset();
    size_ = 0;
  }

  /* The bytes, followed by a zero byte; "" when empty. */
  const char *data() const { return bytes_ ? bytes_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /* The bytes as a view, valid while the secret holds them. */
  std::string_view view() const { return {data(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace dirgate

#endif
