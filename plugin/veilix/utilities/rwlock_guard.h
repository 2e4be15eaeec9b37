/* A reader/writer lock that reports to the host's lock instrumentation, and
 * the scoped guard that is the only way to take it.
 *
 * Instrumented_rwlock owns the native lock, a flag that is set while the
 * lock is held exclusively, and the host's instrument handle for it (null
 * when the host gives none; then only the native lock is used).
 *
 * The native lock is split into slots, each a pthread reader/writer lock on
 * its own cache line: a reader takes the slot of its thread, shared; a
 * writer takes every slot, exclusively, in index order. Readers on
 * different threads thus touch different memory and do not slow each other
 * down, while a writer still excludes every reader and every other writer.
 * Writers are preferred on each slot, so a stream of readers cannot hold a
 * writer off for ever.
 *
 * Rwlock_guard holds the lock, shared (READ) or exclusive (WRITE) as chosen
 * at construction, until the end of its scope. Every wait and the unlock are
 * reported to the host with this header's file and line. Taking the lock
 * again on a thread that already holds it is not allowed (no path does).
 */
#ifndef VEILIX_UTILITIES_RWLOCK_GUARD_H
#define VEILIX_UTILITIES_RWLOCK_GUARD_H

#include <pthread.h>

#include <cassert>
#include <cstddef>

#include "host/locks.h"

namespace veilix {

class Instrumented_rwlock {
 public:
  /* Initialises the native lock and asks the host for an instrument with
   * `key` (when the host publishes its lock service). */
  explicit Instrumented_rwlock(psi_key key);
  /* Gives the instrument back to the host, then destroys the native lock.
   * Requires that nobody holds the lock. */
  ~Instrumented_rwlock();

  Instrumented_rwlock(const Instrumented_rwlock &) = delete;
  Instrumented_rwlock &operator=(const Instrumented_rwlock &) = delete;

  /* The host's handle, or null when the lock is not instrumented. */
  psi_rwlock *instrument() const { return instrument_; }

  /* A probe for diagnostics and tests: true when any thread (the caller
   * included) holds the lock at this moment. Never waits, reports nothing;
   * it briefly takes each slot that is free. */
  bool is_held();

  /* True while a writer holds the lock. Meaningful only to a holder. */
  bool held_exclusively() const { return exclusive_; }

 private:
  friend class Rwlock_guard;

  static constexpr size_t SLOTS = 32;
  struct alignas(64) Slot {
    pthread_rwlock_t native;
  };

  /* Native operations; 0 on success, else the pthread error. */
  int lock_shared(size_t *slot);
  int lock_exclusive();
  void unlock_shared(size_t slot);
  void unlock_exclusive();

  Slot slots_[SLOTS];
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
      rc = lock_.lock_exclusive();
      if (locker != nullptr) psi_rwlock_service->end_rwlock_wrwait(locker, rc);
      if (rc == 0) lock_.exclusive_ = true;
    } else {
      if (instrument != nullptr)
        locker = psi_rwlock_service->start_rwlock_rdwait(
            instrument, PSI_RWLOCK_READLOCK, __FILE__, __LINE__);
      rc = lock_.lock_shared(&slot_);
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
    if (lock_.exclusive_) {
      // Cleared while the exclusive hold still orders it against the next
      // holder.
      lock_.exclusive_ = false;
      lock_.unlock_exclusive();
    } else {
      lock_.unlock_shared(slot_);
    }
  }

  Rwlock_guard(const Rwlock_guard &) = delete;
  Rwlock_guard &operator=(const Rwlock_guard &) = delete;

 private:
  Instrumented_rwlock &lock_;
  size_t slot_ = 0;  // the slot a READ hold took
  bool held_ = false;
};

}  // namespace veilix

#endif
