/* Ldap_connection_pool: the process-wide pool of open directory connections
 * that logins borrow and give back.
 *
 * Up to `init_size` connections stay open between logins; more are opened on
 * demand, up to `max_size` lent at once, and closed again when they come
 * back. A borrower never waits: when every connection is lent out it gets
 * none at once.
 *
 * Ownership: a connection is on the idle stack (owned by the pool), in one
 * login's object (owned by that login until give_back), or in the hands of
 * init or borrow while they open it.
 *
 * Locks: `reinit_mutex` makes init and destroy exclusive (each only tries it
 * and gives up with a warning when it is held); `pool_mutex` guards `idle`,
 * `state` and changes of `live_count` and is held only for short sections,
 * never across connect, close, logging or sleep. Order: reinit_mutex, then
 * the store's LOCK_option, then pool_mutex. Both mutexes are reported to the
 * host's lock instrumentation (category "ldap", "pool_key" and
 * "pool_reinit_key").
 */
#ifndef DIRGATE_POOL_H
#define DIRGATE_POOL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "host/locks.h"

struct Ldap_connection;
struct Ldap_connection_options;

/* A mutex whose lock, try-lock and unlock are reported to the host. Without
 * an instrument handle only the native mutex is used. */
class Instrumented_mutex {
 public:
  Instrumented_mutex() = default;
  ~Instrumented_mutex();
  Instrumented_mutex(const Instrumented_mutex &) = delete;
  Instrumented_mutex &operator=(const Instrumented_mutex &) = delete;

  /* Creates the host's instrument from a registered key. */
  void instrument(psi_key key);
  void lock(const char *file, unsigned int line);
  bool try_lock(const char *file, unsigned int line);
  void unlock();

 private:
  std::mutex native_;
  psi_mutex *psi_ = nullptr;
};

/* Holds an Instrumented_mutex for the guard's scope. */
class Instrumented_lock_guard {
 public:
  Instrumented_lock_guard(Instrumented_mutex &m, const char *file,
                          unsigned int line)
      : mutex_(m) {
    mutex_.lock(file, line);
  }
  ~Instrumented_lock_guard() { mutex_.unlock(); }
  Instrumented_lock_guard(const Instrumented_lock_guard &) = delete;
  Instrumented_lock_guard &operator=(const Instrumented_lock_guard &) = delete;

 private:
  Instrumented_mutex &mutex_;
};

enum Pool_state {
  POOL_DESTROYED = 1,
  POOL_READY = 2,
  POOL_INITIALIZING = 3,
  POOL_DESTROYING = 4,
  POOL_UNINITIALIZED = 5
};

class Ldap_connection_pool {
 public:
  /* A new pool is POOL_UNINITIALIZED with its mutexes instrumented. */
  Ldap_connection_pool();
  /* Closes nothing: destroy() runs first. */
  ~Ldap_connection_pool();
  Ldap_connection_pool(const Ldap_connection_pool &) = delete;
  Ldap_connection_pool &operator=(const Ldap_connection_pool &) = delete;

  /* Copies the pool sizes from the store and opens init_size connections
   * (max_size does not limit them); with max_size 0 opens nothing and keeps
   * the state. Clears the store's options_changed. Returns true on failure,
   * after destroying a half-filled pool; while another init or destroy runs
   * it fails at once and leaves the pool alone. */
  bool init();
  /* Closes the idle connections, waits in one-second steps until every lent
   * connection is back (give_back closes them meanwhile) and leaves the pool
   * POOL_DESTROYED. Returns true when the pool was not ready or another
   * init or destroy runs (then nothing changes). */
  bool destroy();
  /* As destroy(); *busy tells whether it failed because another init or
   * destroy held the pool (then the pool was not touched). */
  bool destroy(bool *busy);
  /* destroy (unless already destroyed or never filled), then init. Fails
   * without touching the pool while another init or destroy runs. */
  bool reinit();
  /* True when the pool was never filled or a connection option changed. */
  bool needs_reinit();
  /* Lends a connection into *slot, which must hold null: the last one given
   * back, or a new one while fewer than max_size are out. Returns true on
   * failure; returns false with *slot still null when all are lent out. */
  bool borrow(Ldap_connection **slot);
  /* Takes a lent connection back: kept idle while the pool is ready and no
   * more than init_size are live, otherwise closed (then *slot is cleared).
   * Returns true when *slot was empty. */
  bool give_back(Ldap_connection **slot);

  int get_state();
  void set_state(int value);
  bool is_ready() { return get_state() == POOL_READY; }

  /* Connections that belong to the pool: idle plus lent out. */
  std::int64_t get_live_count() const { return live_count_.load(); }
  /* Connections on the idle stack. */
  std::size_t get_idle_count();

 private:
  void close_idle_under_destroy();

  std::deque<Ldap_connection *> idle_;
  int state_ = POOL_UNINITIALIZED;
  std::int64_t init_size_ = 0;
  std::int64_t max_size_ = 0;
  Instrumented_mutex pool_mutex_;
  Instrumented_mutex reinit_mutex_;
  Ldap_connection_options *options_ = nullptr;  // owned; built by init
  std::atomic<std::int64_t> live_count_{0};
};

/* The process-wide pool. create_connection_pool makes it if there is none;
 * get_connection_pool returns true when there is none; delete_connection_pool
 * frees it (closing no connection: destroy() first). Create and delete run
 * only at plug-in start and stop; get may run from any thread. */
void create_connection_pool();
bool get_connection_pool(Ldap_connection_pool **out);
void delete_connection_pool();

#endif
