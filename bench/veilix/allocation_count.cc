/*
 * Counts heap allocations by replacing the global operator new and delete and by offering matching
 * hooks to libcrypto. Both routes raise one per-thread counter, which only grows: callers note
 * made() before a loop and pass it to per_row() on the same thread afterwards.
 */
#include "allocation_count.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t allocations = 0;

void *counting_malloc(size_t size, const char *, int) {
  ++allocations;
  return std::malloc(size);
}
void *counting_realloc(void *p, size_t size, const char *, int) {
  // A resize counts as one allocation, even when the block stays in place.
  ++allocations;
  return std::realloc(p, size);
}
void counting_free(void *p, const char *, int) { std::free(p); }

}  // namespace

void *operator new(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would look like exhaustion here, so an empty request takes
  // one byte.
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array is counted once.
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace allocation_count {

std::uint64_t made() { return allocations; }

bool count_libcrypto_allocations() {
  // libcrypto refuses new memory functions once it has allocated, hence the result.
  return CRYPTO_set_mem_functions(counting_malloc, counting_realloc,
                                  counting_free) == 1;
}

void per_row(benchmark::State &state, std::uint64_t before) {
  state.counters["allocs_per_row"] = benchmark::Counter(
      static_cast<double>(allocations - before) /
      static_cast<double>(
          std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

}  // namespace allocation_count
