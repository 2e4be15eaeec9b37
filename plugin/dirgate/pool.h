/* Ldap_connection_pool: the pool of open directory connections that logins
 * borrow and give back. The running state (plugin_state.h) holds the one
 * the plug-in uses, and the edge hands it to each login. pool.cc lends and
 * takes back; pool_rebuild.cc starts, destroys and rebuilds.
 *
 * Sizes: a start opens `init_size` connections (also when that is above
 * `max_size`). While more logins run at once, further ones are opened on
 * demand while fewer than `max_size` are open, and kept idle when they come
 * back, so that the next burst of logins finds them open. Idle connections
 * are lent most recently returned first. One that has stayed idle for
 * POOL_IDLE_TIME while more than `init_size` are open is surplus: the next
 * give_back closes it (a few at a time), so the pool shrinks back to
 * `init_size` once the logins that needed more have gone. Connections that
 * logins keep taking never stay idle that long, and borrow closes nothing,
 * so none is closed that a login could take instead. Without any login
 * ending, surplus connections stay open. A borrower never waits: when every
 * connection is lent out it gets none at once.
 *
 * Ownership: a connection (Pooled_connection, connection.h) is on the idle
 * stack (owned by the pool), in one login's loan (owned by that loan until
 * give_back), or in the hands of init or borrow while they open it; it
 * passes between them as an owning Pooled_connection_ptr.
 *
 * Rebuilds: when a connection option changes or the directory went away,
 * reinit refills the pool without waiting for the lent connections; those
 * belong to an older generation and are closed when they come back. While a
 * rebuild runs, or while a failed start waits for its back-off, the pool is
 * not ready and logins use connections of their own.
 *
 * Settings: the pool reads its sizes, the server host and the connection
 * options from the configuration store it is made with, and clears the
 * store's options_changed when it starts; the store outlives the pool. Its
 * connections record how servers fare in the server health record and read
 * discovered servers from the discovery record it is made with.
 *
 * Locks: `reinit_mutex` makes init and destroy exclusive (each only tries it
 * and gives up with a warning when it is held); `pool_mutex` guards the idle
 * stack, the state, the sizes and changes of `live_count` and is held only
 * for short sections, never across connect, close, logging or sleep. Order:
 * reinit_mutex, then the store's LOCK_option, then pool_mutex. Both mutexes
 * are reported to the host's lock instrumentation (category "ldap",
 * "pool_key" and "pool_reinit_key"), and every hold is a scoped guard, so
 * that an exception cannot leave one held.
 *
 * Exceptions: when an allocation fails with an exception inside init,
 * destroy or borrow, the pool is left consistent before the exception goes
 * on: a start or destruction cut short leaves the pool Pool_state::DESTROYED
 * with its idle connections closed and the lent ones retired, and a borrow cut
 * short counts no connection it did not lend.
 */
#ifndef DIRGATE_POOL_H
#define DIRGATE_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "connection.h"
#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "status.h"

namespace dirgate {

class Ldap_config;
class Logger_server;
struct Connection_records;

/* The pool's mutexes and their guard (host/instrumented_lock.h). */
using quarn::Instrumented_lock_guard;
using quarn::Instrumented_mutex;

/* How long a connection above init_size stays idle before it is closed. */
inline constexpr std::chrono::seconds POOL_IDLE_TIME{60};

/* Where the pool is between starts and destructions. The numbers are the
 * ones the test variant exports (config_probe_plugin.cc). */
enum class Pool_state {
  DESTROYED = 1,
  READY = 2,
  INITIALIZING = 3,
  DESTROYING = 4,
  UNINITIALIZED = 5
};

/* What destroy did. */
enum class Destroy_result {
  DESTROYED, /* the pool was ready and is Pool_state::DESTROYED now */
  NOT_READY, /* the pool was not ready: it is emptied, nothing else */
  BUSY       /* another init or destroy runs: nothing changed */
};

class Ldap_connection_pool {
 public:
  /* A new pool is Pool_state::UNINITIALIZED with its mutexes instrumented; it
   * takes its settings from `config`, logs to `logger`, and opens its
   * connections and counts with `records` (connection_records.h), which all
   * outlive it. */
  Ldap_connection_pool(Ldap_config &config, Logger_server &logger,
                       Connection_records &records);
  /* Closes nothing: destroy() runs first. */
  ~Ldap_connection_pool();
  Ldap_connection_pool(const Ldap_connection_pool &) = delete;
  Ldap_connection_pool &operator=(const Ldap_connection_pool &) = delete;

  /* Copies the pool sizes from the store and opens init_size connections
   * (max_size does not limit them); with max_size 0 opens nothing and keeps
   * the state. Clears the store's options_changed. On failure it has
   * destroyed a half-filled pool and says why (SETTINGS: no server host;
   * POOL_BUSY: the pool was started already or is being started or
   * destroyed; OUT_OF_MEMORY; otherwise connect_ldap's failure); while
   * another init or destroy runs it fails at once (POOL_BUSY) and leaves
   * the pool alone. A failed start postpones the next automatic restart
   * (see needs_reinit). */
  Status init() EXCLUDES(reinit_mutex_, pool_mutex_);
  /* Closes the idle connections, waits until every lent connection is back
   * (give_back closes them meanwhile and wakes the wait at once; with none
   * lent it does not wait at all) and leaves the pool
   * Pool_state::DESTROYED. Says NOT_READY when the pool was not ready (it is
   * emptied and left DESTROYED), BUSY when another init or destroy runs
   * (then nothing changes). */
  Destroy_result destroy() EXCLUDES(reinit_mutex_, pool_mutex_);
  /* destroy (of a ready pool, waiting for the lent connections), then
   * `change` (which writes the store), then, when `start`, init from the
   * changed store: all within one hold of the pool, so that no other start
   * slips in between. Waits for another init or destroy that runs to end.
   * A pool that is not ready is only emptied; a start that fails waits for
   * its back-off as any failed start does. */
  void rebuild_with(const std::function<void()> &change, bool start)
      EXCLUDES(reinit_mutex_, pool_mutex_);
  /* Rebuilds the pool: destroy (when ready; without waiting for the lent
   * connections, which are closed when they come back), then init, deciding
   * and acting within one hold of the pool. `seen_generation` is generation()
   * as the caller saw it when it decided a rebuild was needed: when another
   * thread has rebuilt the pool since (and no option changed again), nothing is
   * done and the call succeeds. A pool whose last start failed is not
   * restarted before its back-off has passed (POOL_NOT_READY), unless a
   * connection option changed. Fails at once, without waiting, while
   * another init or destroy runs (POOL_BUSY); otherwise as init. */
  Status reinit(std::uint64_t seen_generation)
      EXCLUDES(reinit_mutex_, pool_mutex_);
  /* True when the pool was never filled, a connection option changed, or
   * the last start failed and its back-off has passed. */
  bool needs_reinit() EXCLUDES(pool_mutex_);
  /* Lends a connection into `slot`, which must be empty: the last one given
   * back, or a new one while fewer than max_size are out. The slot holds a
   * connection exactly when the result is ok(). Fails with POOL_NOT_READY
   * (the pool is being rebuilt, or its start failed and waits for its
   * back-off), POOL_ALL_LENT (every connection is lent out), TLS (a new
   * connection's server answered, but no TLS session could be made with
   * it), CONNECT (a new connection failed to open), OUT_OF_MEMORY, or OTHER
   * (the slot was not empty). *generation (when not null) receives
   * generation() of the pool lent from. */
  Status borrow(Pooled_connection_ptr &slot,
                std::uint64_t *generation = nullptr) EXCLUDES(pool_mutex_);
  /* Takes a lent connection back: kept idle while the pool is ready and the
   * connection is of its current generation, otherwise closed; then closes a
   * few surplus connections idle for POOL_IDLE_TIME. An empty one is only
   * logged. Allocates nothing and throws nothing: it runs from a login's
   * destructors. */
  void give_back(Pooled_connection_ptr connection) noexcept
      EXCLUDES(pool_mutex_);
  /* The logger the pool was made with, for what works on its connections. */
  Logger_server &logger() const { return logger_; }

  Pool_state get_state() EXCLUDES(pool_mutex_);
  bool is_ready() EXCLUDES(pool_mutex_) {
    return get_state() == Pool_state::READY;
  }
  /* Changes with every start and every rebuild; a caller compares it to
   * tell whether the pool was rebuilt since it last looked. Each pooled
   * connection carries the generation it was opened for. */
  std::uint64_t generation() EXCLUDES(pool_mutex_);

  /* Connections that belong to the pool: idle plus lent out. */
  std::int64_t get_live_count() const { return live_count_.load(); }
  /* Connections on the idle stack. */
  std::size_t get_idle_count() EXCLUDES(pool_mutex_);
  /* Whole seconds until the automatic start that a failed start waits for
   * is due; 0 when the pool waits for none (it is ready, never started, or
   * its back-off has passed). */
  long long seconds_until_restart() EXCLUDES(pool_mutex_);

#ifdef DIRGATE_TEST_HOOKS
  /* Makes every idle connection look idle for POOL_IDLE_TIME already. */
  void age_idle_connections() EXCLUDES(pool_mutex_);
#endif

 private:
  using Clock = std::chrono::steady_clock;

  /* The bodies of init and destroy. With `wait_for_lent` false, destroy
   * retires the lent connections (they are closed when they come back)
   * instead of waiting for them. */
  Status init_locked() REQUIRES(reinit_mutex_) EXCLUDES(pool_mutex_);
  Destroy_result destroy_locked(bool wait_for_lent) REQUIRES(reinit_mutex_)
      EXCLUDES(pool_mutex_);
  /* Takes every idle connection off the stack and closes it; live_count
   * := 0, state := `final_state`. */
  void empty_pool(Pool_state final_state) EXCLUDES(pool_mutex_);
  /* Leaves a start or destruction that an exception cut short: the idle
   * connections closed, the lent ones retired (closed when they come back),
   * options dropped, Pool_state::DESTROYED. Throws nothing. */
  void abandon() noexcept EXCLUDES(pool_mutex_);
  /* Records the outcome of a start for the restart back-off. */
  void note_start(bool failed) EXCLUDES(pool_mutex_);
  /* Takes connections that have been idle for POOL_IDLE_TIME off the bottom
   * of the idle stack into out[0..room), at most as many as live_count
   * exceeds init_size (none unless the pool is ready), and uncounts them;
   * returns how many. The caller closes them after letting go of the lock. */
  std::size_t take_expired(Pooled_connection_ptr *out, std::size_t room,
                           Clock::time_point now) noexcept
      REQUIRES(pool_mutex_);
  /* Closes what take_expired took. */
  void close_expired(Pooled_connection_ptr *taken, std::size_t count) noexcept
      EXCLUDES(pool_mutex_);

  /* Abandons the pool when it goes out of scope before done(): what is
   * left when an exception cuts a start or a destruction short. */
  class Unfinished {
   public:
    explicit Unfinished(Ldap_connection_pool &pool) : pool_(pool) {}
    ~Unfinished() {
      if (!done_) pool_.abandon();
    }
    Unfinished(const Unfinished &) = delete;
    Unfinished &operator=(const Unfinished &) = delete;
    void done() { done_ = true; }

   private:
    Ldap_connection_pool &pool_;
    bool done_ = false;
  };

  Ldap_config &config_;
  Logger_server &logger_;
  Connection_records &records_;
  Instrumented_mutex reinit_mutex_ ACQUIRED_BEFORE(pool_mutex_);
  Instrumented_mutex pool_mutex_;

  /* An idle connection and when it was given back. */
  struct Idle_connection {
    Pooled_connection_ptr connection;
    Clock::time_point returned;
  };
  /* Used as a stack at its back end, so the return times rise from the
   * front (idle longest) to the back. Room for every connection that can be
   * idle at once (the larger of init_size and max_size) is made at each
   * start, so that giving one back never allocates. */
  std::vector<Idle_connection> idle_ GUARDED_BY(pool_mutex_);
  Pool_state state_ GUARDED_BY(pool_mutex_) = Pool_state::UNINITIALIZED;
  std::int64_t init_size_ GUARDED_BY(pool_mutex_) = 0;
  std::int64_t max_size_ GUARDED_BY(pool_mutex_) = 0;
  std::uint64_t generation_ GUARDED_BY(pool_mutex_) = 0;
  /* Back-off of automatic restarts after a failed start: 1 s, doubling up
   * to 30 s; reset by a successful start or a changed connection option. */
  Clock::time_point next_restart_ GUARDED_BY(pool_mutex_){};
  std::chrono::seconds restart_delay_ GUARDED_BY(pool_mutex_){1};
  /* Built by init, dropped by destroy. Shared: a connection being opened
   * from it in borrow holds its own reference, so a rebuild of the pool
   * meanwhile cannot free the record under it. */
  std::shared_ptr<const Ldap_connection_options> options_
      GUARDED_BY(pool_mutex_);
  /* Changed only under pool_mutex_; atomic so that get_live_count() can read
   * it without the lock. */
  std::atomic<std::int64_t> live_count_{0};
  /* Connections still lent (or being opened) from generations before the
   * current one; a full destroy waits for them too. */
  std::int64_t retired_count_ GUARDED_BY(pool_mutex_) = 0;
  /* A full destroy waits on `returned_` for the lent connections; every
   * place that ends a lent connection's count notifies it (after leaving
   * pool_mutex_, under returned_mutex_, so that no notice falls between
   * the waiter's look at the counts and its wait). Taken before
   * pool_mutex_. */
  std::mutex returned_mutex_;
  std::condition_variable returned_;
  void note_returned() noexcept;
};

}  // namespace dirgate

#endif
