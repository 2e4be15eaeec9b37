// Lock instrumentation behind psi_rwlock_service and psi_mutex_service:
// counts registrations, instruments, waits and unlocks per lock name, and
// the locks currently held. Process-wide, thread-safe, usable before any
// Host exists (plug-ins create locks in static constructors while being
// loaded).
#ifndef QUARN_HOST_LOCK_INSTRUMENTATION_H
#define QUARN_HOST_LOCK_INSTRUMENTATION_H

#include <string>

#include "host.h"

namespace quarn {

// Counters summed over every key registered under `name` ("" = key 0).
Lock_counts lock_counts_of(const std::string &name);
// Locks taken (a wait that ended with rc 0) and not yet unlocked.
long long held_lock_count();
// Zeroes every counter except the held count (a new Host starts afresh).
void reset_lock_counts();

}  // namespace quarn

#endif
