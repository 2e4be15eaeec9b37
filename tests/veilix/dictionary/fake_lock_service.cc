/*
 * Provides the service table that instrumented locks report to through psi_rwlock_service. Its
 * hooks turn waits and unlocks into increments of the shared fake_lock_counts. A wait is counted
 * when it starts, and open_holds subtracts the unlocks from it.
 */
#include "fake_lock_service.h"

#include <cstring>

#include "host/locks.h"

Fake_lock_counts fake_lock_counts;

namespace {

struct psi_rwlock_tag {
  int unused;
} the_instrument;

// Only the name after the last slash counts, so the directory in the reported path does not
// matter.
bool from_guard(const char *file) {
  const char *base = std::strrchr(file, '/');
  return std::strcmp(base != nullptr ? base + 1 : file,
                     "instrumented_lock.h") == 0;
}

psi_rwlock *init(psi_key, const void *) {
  ++fake_lock_counts.instruments;
  return reinterpret_cast<psi_rwlock *>(&the_instrument);
}
void destroy(psi_rwlock *) {}
psi_locker *rdwait(psi_rwlock *, psi_rwlock_op, const char *file,
                   unsigned int) {
  ++fake_lock_counts.read_waits;
  if (!from_guard(file)) ++fake_lock_counts.foreign_reporters;
  return nullptr;
}
psi_locker *wrwait(psi_rwlock *, psi_rwlock_op, const char *file,
                   unsigned int) {
  ++fake_lock_counts.write_waits;
  if (!from_guard(file)) ++fake_lock_counts.foreign_reporters;
  return nullptr;
}
void end_wait(psi_locker *, int) {}
void unlock(psi_rwlock *) { ++fake_lock_counts.unlocks; }
void register_rwlock(const char *, psi_lock_info *, int) {}

// end_wait fills both the read and the write slot.
psi_rwlock_service_t fake_service = {register_rwlock, init,   destroy,  rdwait,
                                     end_wait,        wrwait, end_wait, unlock};

}  // namespace

extern "C" {
psi_rwlock_service_t *psi_rwlock_service = &fake_service;
psi_mutex_service_t *psi_mutex_service = nullptr;
}
