/*
 * Counts what happens to instrumented locks, grouped by registered name. Registering a name
 * appends a Counters entry and hands its index back as the key; creating an instrument turns the
 * key into a pointer to that entry, and later waits and unlocks reach the counters through the
 * handle. The table's mutex guards the deque, while the counters are atomics, so lock traffic
 * updates them without taking it. A lock counts as held from an end_wait with rc 0 until its
 * unlock call.
 */
#include "lock_instrumentation.h"

#include <atomic>
#include <deque>
#include <new>

#include "host/instrumented_lock.h"
#include "host/locks.h"
#include "host/thread_annotations.h"

namespace quarn {
namespace {

struct Counters {
  std::string name;
  std::atomic<long> registered{0}, created{0}, destroyed{0};
  std::atomic<long> read_waits{0}, write_waits{0}, try_waits{0}, unlocks{0};
};

// Key k is counters[k]; key 0 is the unregistered lock.
struct Key_table {
  Instrumented_mutex mutex;  // not instrumented: it is the instrumentation
  // deque: addresses stay valid on growth
  std::deque<Counters> counters GUARDED_BY(mutex);
  // Entry 0 exists before the first registration, so the keys handed out start at 1.
  Key_table() { counters.emplace_back(); }
};

Key_table &keys() {
  static Key_table *table = new Key_table();  // never destroyed: see header
  return *table;
}

// One count for read locks, write locks and mutexes together.
std::atomic<long long> held{0};

// The pointer is used after the mutex is released, which works because entries are appended but
// not removed.
Counters *counters_of(psi_key key) {
  Key_table &t = keys();
  Instrumented_lock_guard guard(t.mutex);
  if (key >= t.counters.size()) key = 0;  // an unknown key counts as key 0
  return &t.counters[key];
}

// A name registered twice gets a second entry and key instead of sharing the first; lock_counts_of
// adds them up. The first registration finds one entry, appends another and stores key 1.
void register_locks(psi_lock_info *info, int count) {
  if (info == nullptr || count <= 0) return;
  Key_table &t = keys();
  Instrumented_lock_guard guard(t.mutex);
  for (int i = 0; i < count; ++i) {
    if (info[i].key == nullptr) continue;
    t.counters.emplace_back();
    Counters &c = t.counters.back();
    c.name = info[i].name ? info[i].name : "";
    c.registered = 1;
    *info[i].key = static_cast<psi_key>(t.counters.size() - 1);
  }
}

}  // namespace
}  // namespace quarn

struct psi_rwlock {
  quarn::Counters *counters;
};
struct psi_mutex {
  quarn::Counters *counters;
};
struct psi_locker {
  quarn::Counters *counters;
};

namespace quarn {
namespace {

// Counts the attempt as it starts, whether or not the lock is then obtained. A try goes to
// try_waits alone, even when it is for reading. The locker returned is freed by end_wait.
psi_locker *start_wait(Counters *c, bool is_try, bool is_read) {
  if (is_try)
    ++c->try_waits;
  else if (is_read)
    ++c->read_waits;
  else
    ++c->write_waits;
  return new (std::nothrow) psi_locker{c};
}

void end_wait(psi_locker *locker, int rc) {
  if (locker == nullptr) return;
  // A nonzero rc, as from a failed try, means the lock was not taken, so there is nothing for an
  // unlock to subtract.
  if (rc == 0) ++held;
  delete locker;
}

void register_rwlock(const char *, psi_lock_info *info, int count) {
  register_locks(info, count);
}

psi_rwlock *init_rwlock(psi_key key, const void *) {
  Counters *c = counters_of(key);
  ++c->created;
  return new (std::nothrow) psi_rwlock{c};
}

void destroy_rwlock(psi_rwlock *lock) {
  if (lock == nullptr) return;
  ++lock->counters->destroyed;
  delete lock;
}

psi_locker *start_rwlock_rdwait(psi_rwlock *lock, psi_rwlock_op op,
                                const char *, unsigned int) {
  // A null instrument gives a null locker, which end_wait ignores, so such a lock passes through
  // uncounted.
  if (lock == nullptr) return nullptr;
  return start_wait(
      lock->counters,
      op == PSI_RWLOCK_TRYREADLOCK || op == PSI_RWLOCK_TRYWRITELOCK, true);
}

psi_locker *start_rwlock_wrwait(psi_rwlock *lock, psi_rwlock_op op,
                                const char *, unsigned int) {
  if (lock == nullptr) return nullptr;
  return start_wait(
      lock->counters,
      op == PSI_RWLOCK_TRYREADLOCK || op == PSI_RWLOCK_TRYWRITELOCK, false);
}

void unlock_rwlock(psi_rwlock *lock) {
  if (lock == nullptr) return;
  ++lock->counters->unlocks;
  --held;
}

void register_mutex(const char *, psi_lock_info *info, int count) {
  register_locks(info, count);
}

psi_mutex *init_mutex(psi_key key, const void *) {
  Counters *c = counters_of(key);
  ++c->created;
  return new (std::nothrow) psi_mutex{c};
}

void destroy_mutex(psi_mutex *mutex) {
  if (mutex == nullptr) return;
  ++mutex->counters->destroyed;
  delete mutex;
}

// A mutex lock counts as a write wait: it is exclusive.
psi_locker *start_mutex_wait(psi_mutex *mutex, psi_mutex_op op, const char *,
                             unsigned int) {
  if (mutex == nullptr) return nullptr;
  return start_wait(mutex->counters, op == PSI_MUTEX_TRYLOCK, false);
}

void unlock_mutex(psi_mutex *mutex) {
  if (mutex == nullptr) return;
  ++mutex->counters->unlocks;
  --held;
}

// Filled by position, so the order must follow the members of the service struct. end_wait appears
// twice because read and write waits end alike.
psi_rwlock_service_t rwlock_table = {
    register_rwlock, init_rwlock,         destroy_rwlock, start_rwlock_rdwait,
    end_wait,        start_rwlock_wrwait, end_wait,       unlock_rwlock};
psi_mutex_service_t mutex_table = {register_mutex,   init_mutex, destroy_mutex,
                                   start_mutex_wait, end_wait,   unlock_mutex};

}  // namespace

Lock_counts lock_counts_of(const std::string &name) {
  Lock_counts out;
  Key_table &t = keys();
  Instrumented_lock_guard guard(t.mutex);
  for (std::size_t k = 0; k < t.counters.size(); ++k) {
    const Counters &c = t.counters[k];
    // An empty name selects entry 0 by its index; an entry registered with an empty name has
    // another index and is skipped.
    if (name.empty() ? k != 0 : c.name != name || k == 0) continue;
    out.registered += c.registered;
    out.created += c.created;
    out.destroyed += c.destroyed;
    out.read_waits += c.read_waits;
    out.write_waits += c.write_waits;
    out.try_waits += c.try_waits;
    out.unlocks += c.unlocks;
  }
  return out;
}

long long held_lock_count() { return held.load(); }

void reset_lock_counts() {
  Key_table &t = keys();
  Instrumented_lock_guard guard(t.mutex);
  // Entries and names stay, so keys and handles given out earlier still work. The held count must
  // stay too: zeroing it with 2 locks held would leave it at -2 after their unlocks.
  for (Counters &c : t.counters) {
    c.registered = 0;
    c.created = 0;
    c.destroyed = 0;
    c.read_waits = 0;
    c.write_waits = 0;
    c.try_waits = 0;
    c.unlocks = 0;
  }
}

}  // namespace quarn

extern "C" {
psi_rwlock_service_t *psi_rwlock_service = &quarn::rwlock_table;
psi_mutex_service_t *psi_mutex_service = &quarn::mutex_table;
}
