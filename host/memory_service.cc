/*
 * Wraps the C allocator in a service table and keeps the address of each block it hands out in a
 * set. Allocating calls enter their result through record, and free and realloc must first get the
 * address out through forget, which is how foreign pointers are caught. The set has its own mutex,
 * held for the set operation but not during the allocator call.
 */
#include "memory_service.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "error_log.h"
#include "host/instrumented_lock.h"
#include "host/log.h"
#include "host/services.h"

namespace quarn {
namespace {

// Every live block is recorded, so that a free of a pointer the service did
// not hand out is reported instead of corrupting the heap.
struct Block_table {
  Instrumented_mutex mutex;
  std::unordered_set<const void *> live GUARDED_BY(mutex);
};

Block_table &blocks() {
  static Block_table *table = new Block_table();  // outlives plug-ins at exit
  return *table;
}

// Takes the allocator's result directly, null included: a null is logged when QUARN_MY_WME is set
// and is not entered. `size` serves the log text alone.
void *record(void *ptr, std::size_t size, int flags) {
  if (ptr == nullptr) {
    if (flags & QUARN_MY_WME)
      Error_log::instance().host_line(
          QUARN_LOG_PRIO_ERROR, "Out of memory: an allocation of " +
                                    std::to_string(size) + " bytes failed");
    return nullptr;
  }
  Block_table &t = blocks();
  Instrumented_lock_guard guard(t.mutex);
  t.live.insert(ptr);
  return ptr;
}

// Removes ptr from the table; false when it is not a live block.
bool forget(void *ptr) {
  Block_table &t = blocks();
  Instrumented_lock_guard guard(t.mutex);
  return t.live.erase(ptr) == 1;
}

void *svc_malloc(unsigned int, size_t size, int flags) {
  // malloc(0) may return null, which would look like a failure, so one byte is asked for.
  return record(std::malloc(size == 0 ? 1 : size), size, flags);
}

void svc_free(void *ptr) {
  if (ptr == nullptr) return;
  // Must come before std::free: once freed, the address may be handed to another thread and
  // recorded again, and a late forget would remove that new block.
  if (!forget(ptr)) {
    Error_log::instance().host_line(
        QUARN_LOG_PRIO_ERROR,
        "Memory service: free of a block it did not allocate (ignored)");
    return;
  }
  std::free(ptr);
}

void *svc_realloc(unsigned int key, void *ptr, size_t size, int flags) {
  if (ptr == nullptr) return svc_malloc(key, size, flags);
  // The old address leaves the table before std::realloc can release it, for the same reason as in
  // svc_free.
  if (!forget(ptr)) {
    Error_log::instance().host_line(
        QUARN_LOG_PRIO_ERROR,
        "Memory service: realloc of a block it did not allocate");
    return nullptr;
  }
  void *moved = std::realloc(ptr, size == 0 ? 1 : size);
  if (moved == nullptr) {
    record(ptr, size, 0);  // the old block stays valid and live
    // Passes null just to log the failure under the caller's flags.
    return record(nullptr, size, flags);
  }
  return record(moved, size, flags);
}

void *svc_calloc(unsigned int, size_t n, size_t size, int flags) {
  return record(std::calloc(n == 0 ? 1 : n, size == 0 ? 1 : size), n * size,
                flags);
}

void *svc_memdup(unsigned int key, const void *from, size_t length, int flags) {
  void *p = svc_malloc(key, length, flags);
  // With length 0 `from` is not read, and the result is still a distinct block to free.
  if (p != nullptr && length > 0) std::memcpy(p, from, length);
  return p;
}

char *svc_strndup(unsigned int key, const char *from, size_t length,
                  int flags) {
  if (from == nullptr) return nullptr;
  char *p = static_cast<char *>(svc_malloc(key, length + 1, flags));
  if (p == nullptr) return nullptr;
  // Copies exactly `length` bytes without stopping at a zero byte, so that many must be readable.
  // Length 3 takes a 4-byte block with the terminator at p[3].
  std::memcpy(p, from, length);
  p[length] = '\0';
  return p;
}

char *svc_strdup(unsigned int key, const char *from, int flags) {
  if (from == nullptr) return nullptr;
  return svc_strndup(key, from, std::strlen(from), flags);
}

quarn_malloc_service_t table = {svc_malloc, svc_realloc, svc_calloc, svc_free,
                                svc_memdup, svc_strdup,  svc_strndup};

}  // namespace

quarn_malloc_service_t *memory_service_table() { return &table; }

std::size_t live_blocks() {
  Block_table &t = blocks();
  Instrumented_lock_guard guard(t.mutex);
  return t.live.size();
}

bool is_live_block(const void *ptr) {
  Block_table &t = blocks();
  Instrumented_lock_guard guard(t.mutex);
  return t.live.count(ptr) == 1;
}

// Release the copy with host_free; a plain std::free would leave its address in the table as live.
char *host_strdup(const char *text) {
  return svc_strdup(0, text, QUARN_MY_WME);
}
void host_free(void *ptr) { svc_free(ptr); }

}  // namespace quarn
