/* Secret bytes in memory of their own.
 *
 * Secret_page: whole pages from mmap, excluded from core dumps
 * (MADV_DONTDUMP) and locked in RAM where the process's limit allows
 * (mlock; a refused lock is not an error). The pages are wiped with
 * OPENSSL_cleanse and unmapped when the owner is destroyed. Used for key
 * bytes and for everything derived from them that is as good as the key
 * (a keyed hash state, a cipher's key schedule).
 *
 * Secret_key: one 256-bit key on a Secret_page. Held by shared ownership:
 * the registry holds it while the key is loaded, every statement that uses
 * it holds it too, and the bytes are wiped when the last holder lets go.
 *
 * Neither class ever formats, logs or compares its bytes. Both are
 * immutable after construction (Secret_page's content belongs to its owner)
 * and not copyable.
 *
 * Key work also leaves copies where no page can be placed: the CPU's vector
 * registers (a copy, a decode, libcrypto's AES and SHA-256 pass key bytes
 * through them) and the stack frames of the functions that did it. Both
 * keep their bytes until something else overwrites them, and a register
 * also reaches the stack whenever the dynamic linker's lazy binding saves
 * all of them there, so an idle server would show them in a core dump.
 * wipe_key_traces and wipe_key_registers overwrite them; a function that
 * handles key material calls one of them before it returns.
 */
#ifndef VEILIX_ENGINE_KEY_SECRET_KEY_H
#define VEILIX_ENGINE_KEY_SECRET_KEY_H

#include <cstddef>

namespace veilix {

class Secret_page {
 public:
  /* At least `size` zero bytes, page-aligned. Throws std::bad_alloc when
   * the mapping fails. */
  explicit Secret_page(size_t size);
  /* Wipes the whole mapping, then unlocks and unmaps it. */
  ~Secret_page();

  Secret_page(const Secret_page &) = delete;
  Secret_page &operator=(const Secret_page &) = delete;

  void *data() const { return data_; }
  size_t size() const { return size_; }
  /* Whether mlock succeeded (false under a small RLIMIT_MEMLOCK). */
  bool locked() const { return locked_; }

 private:
  void *data_;
  size_t size_;
  bool locked_;
};

class Secret_key {
 public:
  static constexpr size_t size = 32;

  /* Copies `size` bytes from `bytes`; the caller wipes its own copy. */
  explicit Secret_key(const unsigned char *bytes);

  Secret_key(const Secret_key &) = delete;
  Secret_key &operator=(const Secret_key &) = delete;

  /* Exactly `size` bytes, valid as long as this object. */
  const unsigned char *bytes() const {
    return static_cast<const unsigned char *>(page_.data());
  }

 private:
  Secret_page page_;
};

/* Wipes the stack area of STACK_TRACE_BYTES below the caller's frame,
 * where the functions the caller has called kept their frames, then the
 * vector registers. Call it after the key work, from the function that
 * called the functions that did it. */
constexpr size_t STACK_TRACE_BYTES = 16384;
void wipe_key_traces();

/* Zeroes the vector registers: on x86-64 xmm0-15, with AVX ymm0-15 whole,
 * with AVX-512 (and its VL extension) zmm0-31 whole; on AArch64 v0-v31;
 * elsewhere does nothing. A few nanoseconds: cheap enough for every row. */
void wipe_key_registers();

}  // namespace veilix

#endif
