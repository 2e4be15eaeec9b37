#include "secret_key.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace veilix {

namespace {

size_t whole_pages(size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = size == 0 ? 1 : (size + page - 1) / page;
  return pages * page;
}

}  // namespace

Secret_page::Secret_page(size_t size) : size_(whole_pages(size)) {
  data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data_ == MAP_FAILED) throw std::bad_alloc();
  // Excluded from dumps before any secret is written into it. A kernel that
  // does not know the advice cannot keep the bytes out of a core: refuse.
  if (::madvise(data_, size_, MADV_DONTDUMP) != 0) {
    ::munmap(data_, size_);
    throw std::bad_alloc();
  }
  // Kept out of swap where the limit allows; without it the bytes may reach
  // the swap device, which is no worse than any other memory of the host.
  locked_ = ::mlock(data_, size_) == 0;
}

Secret_page::~Secret_page() {
  OPENSSL_cleanse(data_, size_);
  if (locked_) ::munlock(data_, size_);
  ::munmap(data_, size_);
}

Secret_key::Secret_key(const unsigned char *bytes) : page_(size) {
  std::memcpy(page_.data(), bytes, size);
}

}  // namespace veilix
