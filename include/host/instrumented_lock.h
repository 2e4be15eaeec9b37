/* The mutex and the reader/writer lock of the host and both plug-ins, each
 * reporting its waits and unlocks to the host's lock instrumentation
 * (locks.h), annotated for clang's thread-safety analysis, and taken
 * through scoped guards.
 *
 * A lock is instrumented when it is given a registered key (Lock_name) and
 * the host publishes the matching service; otherwise it is its native lock
 * alone and reports nothing (and needs no host symbol). An instrumented
 * lock reports to the service table that made its instrument, for its
 * whole life. Every wait is reported with the file and line of the code
 * that takes the lock (Rwlock_guard: its own).
 *
 * Instrumented_mutex: a std::mutex. lock() and unlock() without arguments
 * also let it serve a std::condition_variable_any.
 *
 * Instrumented_rwlock, in one of two forms chosen when it is made:
 *   PER_THREAD_SLOTS (the default): a native lock split into slots, each a
 *     pthread reader/writer lock on its own cache line. A reader takes the
 *     slot of its thread, shared; a writer takes every slot, exclusively,
 *     in index order. Readers on different threads thus touch different
 *     memory and do not slow each other down, while a writer still excludes
 *     every reader and every other writer. Writers are preferred on each
 *     slot, so a stream of readers cannot hold a writer off for ever. Taking
 *     the lock again on a thread that already holds it is not allowed.
 *   SINGLE: one pthread reader/writer lock of the default kind, for a lock
 *     that is held while other locks are taken (a writer of the slotted
 *     form holds a lock per slot, and a thread may hold only so many).
 *
 * Both are header-only: a plug-in built with hidden visibility keeps its own
 * copy of every function, so nothing of it is shared with the host.
 */
#ifndef QUARN_HOST_INSTRUMENTED_LOCK_H
#define QUARN_HOST_INSTRUMENTED_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <mutex>

#include "host/locks.h"
#include "host/thread_annotations.h"

namespace quarn {

/* One lock name of a plug-in (category "ldap", name "pool_key"), registered
 * with the host the first time a lock of that name is made; every lock of
 * the name then shares its key. Lives as long as the locks made from it. */
class Lock_name {
 public:
  constexpr Lock_name(const char *category, const char *name)
      : category_(category), name_(name) {}
  Lock_name(const Lock_name &) = delete;
  Lock_name &operator=(const Lock_name &) = delete;

  /* The key as a mutex (rwlock) name; 0 when the host has no such service. */
  psi_key mutex_key() {
    return key_from(psi_mutex_service != nullptr
                        ? psi_mutex_service->register_mutex
                        : nullptr);
  }
  psi_key rwlock_key() {
    return key_from(psi_rwlock_service != nullptr
                        ? psi_rwlock_service->register_rwlock
                        : nullptr);
  }

 private:
  using Register = void (*)(const char *category, psi_lock_info *info,
                            int count);
  psi_key key_from(Register register_locks) {
    std::call_once(registered_, [&] {
      if (register_locks == nullptr) return;
      psi_lock_info info{&key_, name_, 0, ""};
      register_locks(category_, &info, 1);
    });
    return key_;
  }

  const char *category_;
  const char *name_;
  std::once_flag registered_;
  psi_key key_ = 0;
};

class CAPABILITY("mutex") Instrumented_mutex {
 public:
  /* Not instrumented. */
  Instrumented_mutex() = default;
  /* Instrumented as `name` when the host publishes its mutex service. */
  explicit Instrumented_mutex(Lock_name &name) : service_(psi_mutex_service) {
    if (service_ != nullptr)
      psi_ = service_->init_mutex(name.mutex_key(), &native_);
  }
  ~Instrumented_mutex() {
    if (psi_ != nullptr) service_->destroy_mutex(psi_);
  }
  Instrumented_mutex(const Instrumented_mutex &) = delete;
  Instrumented_mutex &operator=(const Instrumented_mutex &) = delete;

  void lock(const char *file = __builtin_FILE(),
            unsigned int line = __builtin_LINE()) ACQUIRE() {
    psi_locker *locker = nullptr;
    if (psi_ != nullptr)
      locker = service_->start_mutex_wait(psi_, PSI_MUTEX_LOCK, file, line);
    native_.lock();
    if (locker != nullptr) service_->end_mutex_wait(locker, 0);
  }
  bool try_lock(const char *file = __builtin_FILE(),
                unsigned int line = __builtin_LINE()) TRY_ACQUIRE(true) {
    psi_locker *locker = nullptr;
    if (psi_ != nullptr)
      locker = service_->start_mutex_wait(psi_, PSI_MUTEX_TRYLOCK, file, line);
    bool taken = native_.try_lock();
    if (locker != nullptr) service_->end_mutex_wait(locker, taken ? 0 : 1);
    return taken;
  }
  void unlock() RELEASE() {
    if (psi_ != nullptr) service_->unlock_mutex(psi_);
    native_.unlock();
  }

  /* The host's handle, or null when the mutex is not instrumented. */
  psi_mutex *instrument() const { return psi_; }

 private:
  std::mutex native_;
  psi_mutex_service_t *service_ = nullptr;  // the table psi_ came from
  psi_mutex *psi_ = nullptr;
};

/* Holds an Instrumented_mutex for the guard's scope: taken by the guard, or
 * (ADOPT) already taken by a successful try_lock. */
class SCOPED_CAPABILITY Instrumented_lock_guard {
 public:
  explicit Instrumented_lock_guard(Instrumented_mutex &m,
                                   const char *file = __builtin_FILE(),
                                   unsigned int line = __builtin_LINE())
      ACQUIRE(m)
      : mutex_(m) {
    mutex_.lock(file, line);
  }
  enum Adopt { ADOPT };
  Instrumented_lock_guard(Instrumented_mutex &m, Adopt) REQUIRES(m)
      : mutex_(m) {}
  ~Instrumented_lock_guard() RELEASE() { mutex_.unlock(); }
  Instrumented_lock_guard(const Instrumented_lock_guard &) = delete;
  Instrumented_lock_guard &operator=(const Instrumented_lock_guard &) = delete;

 private:
  Instrumented_mutex &mutex_;
};

enum class Rwlock_form { PER_THREAD_SLOTS, SINGLE };

class CAPABILITY("rwlock") Instrumented_rwlock {
 public:
  /* Not instrumented. */
  explicit Instrumented_rwlock(Rwlock_form form = Rwlock_form::PER_THREAD_SLOTS)
      : slot_count_(form == Rwlock_form::SINGLE ? 1 : SLOTS) {
    init_native(form);
  }
  /* Instrumented as `name` when the host publishes its rwlock service. */
  explicit Instrumented_rwlock(Lock_name &name,
                               Rwlock_form form = Rwlock_form::PER_THREAD_SLOTS)
      : Instrumented_rwlock(name.rwlock_key(), form) {}
  /* Instrumented with a key the caller registered (0: the unregistered
   * lock). */
  explicit Instrumented_rwlock(psi_key key,
                               Rwlock_form form = Rwlock_form::PER_THREAD_SLOTS)
      : Instrumented_rwlock(form) {
    service_ = psi_rwlock_service;
    if (service_ != nullptr) psi_ = service_->init_rwlock(key, this);
  }
  /* Gives the instrument back to the host, then destroys the native lock.
   * Requires that nobody holds the lock. */
  ~Instrumented_rwlock() {
    if (psi_ != nullptr) service_->destroy_rwlock(psi_);
    for (std::size_t i = 0; i < slot_count_; ++i)
      pthread_rwlock_destroy(&slots_[i].native);
  }
  Instrumented_rwlock(const Instrumented_rwlock &) = delete;
  Instrumented_rwlock &operator=(const Instrumented_rwlock &) = delete;

  /* read_lock and write_lock return true when the lock was taken; only a
   * self-deadlock or a corrupt lock make the native call fail, both
   * programming errors (asserted), never the result of input. */
  bool read_lock(const char *file = __builtin_FILE(),
                 unsigned int line = __builtin_LINE()) ACQUIRE_SHARED() {
    psi_locker *locker = nullptr;
    if (psi_ != nullptr)
      locker =
          service_->start_rwlock_rdwait(psi_, PSI_RWLOCK_READLOCK, file, line);
    int rc = pthread_rwlock_rdlock(&slots_[reader_slot()].native);
    if (locker != nullptr) service_->end_rwlock_rdwait(locker, rc);
    assert(rc == 0);
    return rc == 0;
  }
  bool write_lock(const char *file = __builtin_FILE(),
                  unsigned int line = __builtin_LINE()) ACQUIRE() {
    psi_locker *locker = nullptr;
    if (psi_ != nullptr)
      locker =
          service_->start_rwlock_wrwait(psi_, PSI_RWLOCK_WRITELOCK, file, line);
    int rc = lock_every_slot();
    if (locker != nullptr) service_->end_rwlock_wrwait(locker, rc);
    assert(rc == 0);
    if (rc == 0) exclusive_ = true;
    return rc == 0;
  }
  /* Ends the caller's hold, shared or exclusive. */
  void unlock() RELEASE_GENERIC() {
    if (psi_ != nullptr) service_->unlock_rwlock(psi_);
    if (exclusive_) {
      // Cleared while the exclusive hold still orders it against the next
      // holder.
      exclusive_ = false;
      unlock_every_slot();
    } else {
      pthread_rwlock_unlock(&slots_[reader_slot()].native);
    }
  }

  /* The host's handle, or null when the lock is not instrumented. */
  psi_rwlock *instrument() const { return psi_; }

  /* A probe for diagnostics and tests: true when any thread (the caller
   * included) holds the lock at this moment. Never waits, reports nothing;
   * it briefly takes each slot that is free. */
  bool is_held() {
    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (pthread_rwlock_trywrlock(&slots_[i].native) != 0) {
        while (i-- > 0) pthread_rwlock_unlock(&slots_[i].native);
        return true;
      }
    }
    unlock_every_slot();
    return false;
  }

  /* True while a writer holds the lock. Meaningful only to a holder. */
  bool held_exclusively() const { return exclusive_; }

 private:
  static constexpr std::size_t SLOTS = 32;
  struct alignas(64) Slot {
    pthread_rwlock_t native;
  };

  // Threads get slots in the order they first read-lock any slotted lock,
  // so up to SLOTS threads never share one; a thread's slot never changes,
  // so its unlock finds the slot its lock took.
  std::size_t reader_slot() const {
    if (slot_count_ == 1) return 0;
    static std::atomic<std::size_t> next_thread_slot{0};
    thread_local const std::size_t slot = next_thread_slot.fetch_add(1);
    return slot % SLOTS;
  }

  void init_native(Rwlock_form form) {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
#ifdef __GLIBC__
    if (form == Rwlock_form::PER_THREAD_SLOTS)
      pthread_rwlockattr_setkind_np(
          &attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    for (std::size_t i = 0; i < slot_count_; ++i)
      pthread_rwlock_init(&slots_[i].native, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  /* 0 on success, else the pthread error (and no slot is held). */
  int lock_every_slot() {
    for (std::size_t i = 0; i < slot_count_; ++i) {
      int rc = pthread_rwlock_wrlock(&slots_[i].native);
      if (rc != 0) {
        while (i-- > 0) pthread_rwlock_unlock(&slots_[i].native);
        return rc;
      }
    }
    return 0;
  }
  void unlock_every_slot() {
    for (std::size_t i = slot_count_; i-- > 0;)
      pthread_rwlock_unlock(&slots_[i].native);
  }

  const std::size_t slot_count_;  // 1 (SINGLE) or SLOTS
  Slot slots_[SLOTS];
  bool exclusive_ = false;  // written only by the exclusive holder
  psi_rwlock_service_t *service_ = nullptr;  // the table psi_ came from
  psi_rwlock *psi_ = nullptr;
};

/* Holds an Instrumented_rwlock for the guard's scope, shared
 * (Rwlock_guard::READ) or exclusive (Rwlock_guard::WRITE). Its waits are
 * reported with this header's file and line, so that a wait reported from
 * anywhere else shows a lock taken without the guard. */
class SCOPED_CAPABILITY Rwlock_guard {
 public:
  struct Read_mode {};
  struct Write_mode {};
  static constexpr Read_mode READ{};
  static constexpr Write_mode WRITE{};

  Rwlock_guard(Instrumented_rwlock &lock, Read_mode) ACQUIRE_SHARED(lock)
      : lock_(lock), held_(lock.read_lock(__FILE__, __LINE__)) {}
  Rwlock_guard(Instrumented_rwlock &lock, Write_mode) ACQUIRE(lock)
      : lock_(lock), held_(lock.write_lock(__FILE__, __LINE__)) {}
  ~Rwlock_guard() RELEASE() {
    if (held_) lock_.unlock();
  }
  Rwlock_guard(const Rwlock_guard &) = delete;
  Rwlock_guard &operator=(const Rwlock_guard &) = delete;

 private:
  Instrumented_rwlock &lock_;
  bool held_;
};

}  // namespace quarn

#endif
