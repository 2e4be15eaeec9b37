/* A block of memory mapped for one owner alone (anonymous, private), taken
 * from the operating system and given back to it as a whole.
 *
 * A dictionary keeps its terms and its index in such blocks, not on the
 * heap: dropping it unmaps them, so the process's resident size falls back
 * at once, whatever the allocator would have kept for later. The pages are
 * zero until written and count towards the resident size only once
 * touched, so a block may be reserved larger than it turns out to need and
 * shrunk afterwards.
 *
 * Not thread-safe; an immutable block may be read by any number of threads.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_MAPPED_REGION_H
#define VEILIX_ENGINE_DICTIONARY_MAPPED_REGION_H

#include <cstddef>

namespace veilix {

class Mapped_region {
 public:
  /* No memory. */
  Mapped_region() = default;
  /* At least `bytes` bytes, zero-filled; none for 0. Throws std::bad_alloc
   * when the system refuses. */
  explicit Mapped_region(size_t bytes);
  /* Unmaps the block. */
  ~Mapped_region();

  Mapped_region(Mapped_region &&other) noexcept;
  Mapped_region &operator=(Mapped_region &&other) noexcept;
  Mapped_region(const Mapped_region &) = delete;
  Mapped_region &operator=(const Mapped_region &) = delete;

  /* Makes the block at least `bytes` long, keeping its first
   * min(bytes, size()) bytes; the block may move, so pointers into it are
   * void after a call. Shrinking gives the pages past the new end back to
   * the system. Throws std::bad_alloc when the system refuses to grow it
   * (the block is then unchanged); a refused shrink keeps the block whole. */
  void resize(size_t bytes);

  char *data() { return data_; }
  const char *data() const { return data_; }
  /* The usable bytes: what was asked for, rounded up to whole pages. */
  size_t size() const { return size_; }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace veilix

#endif
