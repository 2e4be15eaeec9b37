/* A reader/writer lock that reports to the host's lock instrumentation, and
 * the scoped guard that is the only way to take it.
 *
 * Instrumented_rwlock owns a native pthread lock, a flag that is set while
 * the lock is held exclusively, and the host's instrument handle for it
 * (null when the host gives none; then only the native lock is used).
 *
 * Rwlock_guard holds the lock, shared or exclusive as chosen at
 * construction, until the end of its scope. Every wait and the unlock are
 * reported to the host with this header's own file and line. Taking the lock
 * again on a thread that already holds it is not allowed (no path does).
 */
#ifndef VEILIX_UTILITIES_RWLOCK_GUARD_H
#define VEILIX_UTILITIES_RWLOCK_GUARD_H

#include <pthread.h>

#include <cassert>

#include "host/locks.h"

namespace veilix {

class Instrumented_rwlock {
 public:
  /* Initialises the native lock and asks the host for an instrument with
   * `key` (when the host publishes its lock service). */
  explicit Instrumented_rwlock(psi_key key) {
    pthread_rwlock_init(&native_, nullptr);
    if (psi_rwlock_service != nullptr)
      instrument_ = psi_rwlock_service->init_rwlock(key, &native_);
  }

  /* Gives the instrument back to the host, then destroys the native lock.
   * Requires that nobody holds the lock. */
  ~Instrumented_rwlock() {
    if (instrument_ != nullptr && psi_rwlock_service != nullptr)
      psi_rwlock_service->destroy_rwlock(instrument_);
    pthread_rwlock_destroy(&native_);
  }

  Instrumented_rwlock(const Instrumented_rwlock &) = delete;
  Instrumented_rwlock &operator=(const Instrumented_rwlock &) = delete;

  /* The host's handle, or null when the lock is not instrumented. */
  psi_rwlock *instrument() const { return instrument_; }

  /* A probe for diagnostics and tests: true when any thread (the caller
   * included) holds the lock at this moment. Takes and drops the lock
   * without reporting it; never waits. */
  bool is_held() {
    if (pthread_rwlock_trywrlock(&native_) != 0) return true;
    pthread_rwlock_unlock(&native_);
    return false;
  }

  /* True while a writer holds the lock. Meaningful only to a holder. */
  bool held_exclusively() const { return exclusive_; }

 private:
  friend class Rwlock_guard;

  pthread_rwlock_t native_;
  bool exclusive_ = false;  // written only by the exclusive holder
  psi_rwlock *instrument_ = nullptr;
};

class Rwlock_guard {
 public:
  enum Mode { READ, WRITE };

  Rwlock_guard(Instrumented_rwlock &lock, Mode mode) : lock_(lock) {
    psi_rwlock *instrument = lock_.instrument_;
    psi_locker *locker = nullptr;
    int rc;
    if (mode == WRITE) {
      if (instrument != nullptr)
        locker = psi_rwlock_service->start_rwlock_wrwait(
            instrument, PSI_RWLOCK_WRITELOCK, __FILE__, __LINE__);
      rc = pthread_rwlock_wrlock(&lock_.native_);
      if (locker != nullptr) psi_rwlock_service->end_rwlock_wrwait(locker, rc);
      if (rc == 0) lock_.exclusive_ = true;
    } else {
      if (instrument != nullptr)
        locker = psi_rwlock_service->start_rwlock_rdwait(
            instrument, PSI_RWLOCK_READLOCK, __FILE__, __LINE__);
      rc = pthread_rwlock_rdlock(&lock_.native_);
      if (locker != nullptr) psi_rwlock_service->end_rwlock_rdwait(locker, rc);
    }
    // Only a self-deadlock or a corrupt lock make the native call fail; both
    // are programming errors, never the result of input.
    assert(rc == 0);
    held_ = rc == 0;
  }

  ~Rwlock_guard() {
    if (!held_) return;
    if (lock_.instrument_ != nullptr)
      psi_rwlock_service->unlock_rwlock(lock_.instrument_);
    // The flag is cleared while the exclusive hold still orders it against
    // the next holder; pthread has one release call for both kinds of hold.
    if (lock_.exclusive_) lock_.exclusive_ = false;
    pthread_rwlock_unlock(&lock_.native_);
  }

  Rwlock_guard(const Rwlock_guard &) = delete;
  Rwlock_guard &operator=(const Rwlock_guard &) = delete;

 private:
  Instrumented_rwlock &lock_;
  bool held_ = false;
};

}  // namespace veilix

#endif
