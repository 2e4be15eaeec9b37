// The host memory service (quarn_malloc_service_t) and its accounting of
// live blocks. Process-wide, thread-safe.
#ifndef QUARN_HOST_MEMORY_SERVICE_H
#define QUARN_HOST_MEMORY_SERVICE_H

#include <cstddef>

struct quarn_malloc_service_t;

namespace quarn {

quarn_malloc_service_t *memory_service_table();
// Blocks allocated through the service and not yet freed.
std::size_t live_blocks();
// True when `ptr` is a live block of the service.
bool is_live_block(const void *ptr);
// Host-side helpers with the same accounting.
char *host_strdup(const char *text);
void host_free(void *ptr);

}  // namespace quarn

#endif
