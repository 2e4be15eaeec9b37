// The pool's starts, destructions and rebuilds, and the back-off of
// restarts after a failed start (lending is in pool.cc).
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "connection.h"
#include "connection_open.h"
#include "connection_records.h"
#include "log_server.h"
#include "pool.h"
#include "server_list.h"
#include "test_hooks.h"

namespace dirgate {

namespace {

/* Closes every connection of `connections` (each closes as it goes) and
 * counts them retired. */
template <typename Idle>
void close_all(std::vector<Idle> &connections, Statistics &statistics) {
  Statistics::add(statistics.pool_connections_retired,
                  static_cast<long long>(connections.size()));
  connections.clear();
}

}  // namespace

void Ldap_connection_pool::empty_pool(Pool_state final_state) {
  std::vector<Idle_connection> left;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    left.swap(idle_);
    live_count_ = 0;
    state_ = final_state;
  }
  close_all(left, records_.statistics);
}

void Ldap_connection_pool::abandon() noexcept {
  std::vector<Idle_connection> left;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    left.swap(idle_);
    retired_count_ += live_count_ - static_cast<std::int64_t>(left.size());
    live_count_ = 0;
    ++generation_;
    state_ = Pool_state::DESTROYED;
    options_.reset();
  }
  close_all(left, records_.statistics);
}

void Ldap_connection_pool::note_start(bool failed) {
  std::chrono::seconds delay;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    if (!failed) {
      restart_delay_ = std::chrono::seconds(1);
      next_restart_ = Clock::time_point{};
      return;
    }
    delay = restart_delay_;
    next_restart_ = Clock::now() + delay;
    restart_delay_ = std::min(restart_delay_ * 2, std::chrono::seconds(30));
  }
  std::string text =
      "LDAP connection pool could not be started; logins use connections of "
      "their own, and the next start is tried in " +
      std::to_string(delay.count()) + " s.";
  logger_.log<Log_level::WARNING>(11252, text.c_str());
}

long long Ldap_connection_pool::seconds_until_restart() {
  Instrumented_lock_guard guard(pool_mutex_);
  if (state_ != Pool_state::DESTROYED || next_restart_ == Clock::time_point{})
    return 0;
  Clock::duration left = next_restart_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

Status Ldap_connection_pool::init() {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    // Another init or destroy is at work on the pool: leave it to that one.
    // Destroying here could tear down the pool the other init just filled.
    logger_.log<Log_level::WARNING>(11766);
    return Status::failure(Failed_step::POOL_BUSY);
  }
  Instrumented_lock_guard hold(reinit_mutex_, Instrumented_lock_guard::ADOPT);
  return init_locked();
}

Status Ldap_connection_pool::init_locked() {
  Status outcome = Status::failure(Failed_step::POOL_BUSY);
  config_.set_options_changed(false);
  std::int64_t init_size, max_size;
  bool host_set;
  {
    Config_read_guard read(config_);
    init_size = config_.init_pool_size;
    max_size = config_.max_pool_size;
    host_set = config_.server_host[0] != '\0';
  }
  Pool_state state;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    init_size_ = init_size;
    max_size_ = max_size;
    state = state_;
  }
  if (!host_set) {
    logger_.log<Log_level::DEBUG>(
        11252,
        "LDAP server host is not set, Skip LDAP connection "
        "pool initialization.");
    outcome = Status::failure(Failed_step::SETTINGS);
  } else if (state == Pool_state::READY) {
    logger_.log<Log_level::WARNING>(11767);
  } else if (state == Pool_state::INITIALIZING) {
    logger_.log<Log_level::WARNING>(11768);
  } else if (state == Pool_state::DESTROYING) {
    logger_.log<Log_level::WARNING>(11769);
  } else if (max_size == 0) {
    logger_.log<Log_level::INFO>(11743);
    return Status::success();
  } else {
    // A pool marked uninitialised without a destroy may still hold idle
    // connections; they would no longer be counted. Nothing is lent out in
    // this state, so no connection is lost from the count.
    empty_pool(Pool_state::INITIALIZING);
    Unfinished start(*this);
    // Room for every connection that can be idle at once, made before any
    // is opened: giving one back then never allocates. A start opens
    // init_size and borrow opens more only while fewer than max_size are
    // live, so no more than the larger of the two are ever live at once.
    std::vector<Idle_connection> room;
    room.reserve(static_cast<std::size_t>(std::max(init_size, max_size)));
    std::uint64_t generation;
    {
      Instrumented_lock_guard guard(pool_mutex_);
      idle_.swap(room);
      generation = ++generation_;
    }
    std::shared_ptr<const Ldap_connection_options> options(
        new (std::nothrow) Ldap_connection_options(config_, logger_, records_));
    if (options == nullptr) {
      logger_.log<Log_level::INFO>(11744);
      outcome = Status::failure(Failed_step::OUT_OF_MEMORY);
    } else {
      {
        Instrumented_lock_guard guard(pool_mutex_);
        options_ = options;
      }
      // Every start looks the DNS SRV entries of server_host up again.
      look_up_discovered_servers(*options);
      outcome = Status::success();
      for (std::int64_t i = 0; i < init_size; ++i) {
        Pooled_connection_ptr connection(new (std::nothrow)
                                             Pooled_connection());
        if (connection == nullptr) {
          outcome = Status::failure(Failed_step::OUT_OF_MEMORY);
          break;
        }
        outcome = connect_ldap(*options, &connection->connection);
        if (!outcome.ok()) {
          logger_.log<Log_level::INFO>(11745);
          break;
        }
        connection->pool_generation = generation;
        {
          Instrumented_lock_guard guard(pool_mutex_);
          idle_.push_back({std::move(connection), Clock::now()});
          ++live_count_;
        }
        fault_point("pool init connection");
      }
      if (outcome.ok()) {
        Instrumented_lock_guard guard(pool_mutex_);
        state_ = Pool_state::READY;
      }
    }
    start.done();
    note_start(!outcome.ok());
    Statistics::add(records_.statistics.pool_starts);
    if (!outcome.ok()) Statistics::add(records_.statistics.pool_failed_starts);
  }
  if (!outcome.ok() && get_state() != Pool_state::UNINITIALIZED) {
    logger_.log<Log_level::ERROR>(11773);
    destroy_locked(true);
  }
  return outcome;
}

Destroy_result Ldap_connection_pool::destroy() {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    logger_.log<Log_level::WARNING>(11770);
    return Destroy_result::BUSY;
  }
  Instrumented_lock_guard hold(reinit_mutex_, Instrumented_lock_guard::ADOPT);
  return destroy_locked(true);
}

void Ldap_connection_pool::rebuild_with(const std::function<void()> &change,
                                        bool start) {
  // An assignment that reports success must be in force, so this waits for
  // a start or rebuild that runs (each ends within the connections' time
  // limits) instead of giving up, and holds the pool from the destruction
  // to the new start: no login's restart can start it from the settings as
  // they were before `change`.
  Instrumented_lock_guard hold(reinit_mutex_);
  // With the pool held, a pool that is not ready is destroyed or was never
  // filled: nothing of it is lent, and emptying it is all there is to do.
  if (get_state() == Pool_state::READY) destroy_locked(true);
  empty_pool(Pool_state::UNINITIALIZED);
  {
    Instrumented_lock_guard guard(pool_mutex_);
    options_.reset();
  }
  change();
  // A failed start is logged with the time of the next one; the pool then
  // restarts from the changed settings by itself.
  if (start) (void)init_locked();
}

Destroy_result Ldap_connection_pool::destroy_locked(bool wait_for_lent) {
  Destroy_result result = Destroy_result::NOT_READY;
  std::size_t idle_count = 0;
  bool ready;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    ready = state_ == Pool_state::READY;
    if (ready) {
      idle_count = idle_.size();
      state_ = Pool_state::DESTROYING;
    }
  }
  if (ready) {
    Unfinished destruction(*this);
    while (idle_count > 0) {
      Pooled_connection_ptr connection;
      {
        Instrumented_lock_guard guard(pool_mutex_);
        if (idle_.empty()) break;
        connection = std::move(idle_.back().connection);
        idle_.pop_back();
        --live_count_;
      }
      logger_.log<Log_level::DEBUG>(
          11787, static_cast<const char *>(connection->connection.id));
      Statistics::add(records_.statistics.pool_connections_retired);
    }
    if (wait_for_lent) {
      // Lent connections are closed by give_back while the pool is being
      // destroyed; wait for the last of them. A login holds its connection
      // for the length of a few directory calls, each limited by the
      // handle's time limit, so the wait ends.
      std::unique_lock<std::mutex> wait(returned_mutex_);
      while (true) {
        std::int64_t live;
        {
          Instrumented_lock_guard guard(pool_mutex_);
          live = live_count_ + retired_count_;
        }
        if (live <= 0) break;
        returned_.wait(wait);
      }
    } else {
      // Retire the lent connections instead of waiting for them: they
      // belong to this generation, and give_back closes every connection of
      // an older one without counting it.
      Instrumented_lock_guard guard(pool_mutex_);
      retired_count_ += live_count_;
      live_count_ = 0;
      ++generation_;
    }
    destruction.done();
    result = Destroy_result::DESTROYED;
  } else {
    logger_.log<Log_level::WARNING>(11771);
  }
  empty_pool(Pool_state::DESTROYED);
  Instrumented_lock_guard guard(pool_mutex_);
  options_.reset();
  return result;
}

Status Ldap_connection_pool::reinit(std::uint64_t seen_generation) {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    // Another login or an assignment is rebuilding the pool; its outcome
    // stands, and this login does not wait for it.
    logger_.log<Log_level::WARNING>(11766);
    return Status::failure(Failed_step::POOL_BUSY);
  }
  Instrumented_lock_guard hold(reinit_mutex_, Instrumented_lock_guard::ADOPT);
  // Decide on the state as it is now, under the same hold as the work: a
  // state read before taking the pool could be stale, and acting on it
  // could reset a pool that another login has just filled.
  bool changed = config_.get_options_changed();
  Pool_state state;
  std::uint64_t generation;
  Clock::time_point next_restart;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    state = state_;
    generation = generation_;
    next_restart = next_restart_;
  }
  if (!changed && state == Pool_state::READY && generation != seen_generation)
    return Status::success();
  if (!changed && state == Pool_state::DESTROYED && Clock::now() < next_restart)
    return Status::failure(Failed_step::POOL_NOT_READY);
  logger_.log<Log_level::DEBUG>(11805);
  if (changed) note_start(false);
  // A rebuild does not wait for lent connections: the logins holding them
  // go on, and the pool is refilled at once for the others.
  if (state == Pool_state::READY) destroy_locked(false);
  {
    Instrumented_lock_guard guard(pool_mutex_);
    state_ = Pool_state::UNINITIALIZED;
  }
  return init_locked();
}

bool Ldap_connection_pool::needs_reinit() {
  logger_.log<Log_level::DEBUG>(
      11252, "Checking if re-initialization of connection pool is required.");
  if (get_state() == Pool_state::UNINITIALIZED) {
    logger_.log<Log_level::DEBUG>(
        11252,
        "Pool initialization is not attempted, initialization required.");
    return true;
  }
  if (config_.get_options_changed()) {
    logger_.log<Log_level::DEBUG>(
        11252,
        "LDAP server connection options has modified,  "
        "re-initialization required.");
    return true;
  }
  bool restart_due;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    restart_due =
        state_ == Pool_state::DESTROYED && Clock::now() >= next_restart_;
  }
  if (restart_due) {
    logger_.log<Log_level::DEBUG>(
        11252,
        "The connection pool failed to start and its back-off has passed, "
        "re-initialization required.");
    return true;
  }
  return false;
}

}  // namespace dirgate
