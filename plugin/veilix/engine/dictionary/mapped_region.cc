/*
 * Holds one anonymous mapping per object, sized in whole pages, so that the stored pointer and
 * size are what munmap and mremap need. An empty object has a null pointer and size 0 together.
 * Moving from an object or resizing it to 0 restores that pair, which is how the destructor knows
 * there is nothing to unmap.
 */
#include "mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace veilix {

namespace {

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// `bytes` rounded up to whole pages; 0 stays 0. Too large a size gives
// SIZE_MAX, which the system refuses.
size_t whole_pages(size_t bytes) {
  const size_t page = page_size();
  if (bytes > SIZE_MAX - page) return SIZE_MAX;
  // With 4096-byte pages, 1 gives 4096 and 4097 gives 8192; the check above keeps the sum from
  // wrapping.
  return (bytes + page - 1) / page * page;
}

char *map_anonymous(size_t bytes) {
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char *>(p);
}

}  // namespace

Mapped_region::Mapped_region(size_t bytes) {
  const size_t size = whole_pages(bytes);
  if (size == 0) return;
  data_ = map_anonymous(size);
  size_ = size;
}

Mapped_region::~Mapped_region() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Mapped_region::Mapped_region(Mapped_region &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Mapped_region &Mapped_region::operator=(Mapped_region &&other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Mapped_region::resize(size_t bytes) {
  const size_t size = whole_pages(bytes);
  // Page counts are compared, so a change within the last page leaves the block where it is. An
  // empty block resized to 0 also ends here, so the munmap below has a mapping to release.
  if (size == size_) return;
  if (size == 0) {
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    return;
  }
  if (data_ == nullptr) {
    data_ = map_anonymous(size);
    size_ = size;
    return;
  }
  // The kernel moves the pages themselves; nothing is copied.
  void *p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    if (size > size_) throw std::bad_alloc();
    return;
  }
  data_ = static_cast<char *>(p);
  size_ = size;
}

}  // namespace veilix
