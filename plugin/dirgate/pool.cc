#include "pool.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "config.h"
#include "connection.h"
#include "connection_open.h"
#include "ldap_error.h"
#include "log_server.h"
#include "server_discovery.h"
#include "server_health.h"
#include "server_list.h"
#include "statistics.h"
#include "test_hooks.h"

namespace {

psi_key key_pool_mutex = 0;
psi_key key_reinit_mutex = 0;
std::once_flag mutexes_registered;

void register_pool_mutexes() {
  std::call_once(mutexes_registered, [] {
    if (psi_mutex_service == nullptr) return;
    psi_lock_info infos[] = {
        {&key_pool_mutex, "pool_key", 0, ""},
        {&key_reinit_mutex, "pool_reinit_key", 0, ""},
    };
    psi_mutex_service->register_mutex("ldap", infos, 2);
  });
}

/* Surplus connections closed by one give_back at most, so that the login
 * that happens to end then pays for a few closes only. */
constexpr std::size_t REAP_BATCH = 4;

template <typename Idle>
void close_all(std::vector<Idle> &connections) {
  Statistics::add(statistics().pool_connections_retired,
                  static_cast<long long>(connections.size()));
  connections.clear();
}

}  // namespace

Instrumented_mutex::~Instrumented_mutex() {
  if (psi_ != nullptr && psi_mutex_service != nullptr)
    psi_mutex_service->destroy_mutex(psi_);
}

void Instrumented_mutex::instrument(psi_key key) {
  if (psi_mutex_service != nullptr)
    psi_ = psi_mutex_service->init_mutex(key, &native_);
}

void Instrumented_mutex::lock(const char *file, unsigned int line) {
  psi_locker *locker = nullptr;
  if (psi_ != nullptr)
    locker =
        psi_mutex_service->start_mutex_wait(psi_, PSI_MUTEX_LOCK, file, line);
  native_.lock();
  if (locker != nullptr) psi_mutex_service->end_mutex_wait(locker, 0);
}

bool Instrumented_mutex::try_lock(const char *file, unsigned int line) {
  psi_locker *locker = nullptr;
  if (psi_ != nullptr)
    locker = psi_mutex_service->start_mutex_wait(psi_, PSI_MUTEX_TRYLOCK, file,
                                                 line);
  bool taken = native_.try_lock();
  if (locker != nullptr)
    psi_mutex_service->end_mutex_wait(locker, taken ? 0 : 1);
  return taken;
}

void Instrumented_mutex::unlock() {
  if (psi_ != nullptr) psi_mutex_service->unlock_mutex(psi_);
  native_.unlock();
}

Ldap_connection_pool::Ldap_connection_pool(Ldap_config &config,
                                           Logger_server &logger,
                                           Server_health &health,
                                           Server_discovery &discovery)
    : config_(config),
      logger_(logger),
      health_(health),
      discovery_(discovery) {
  register_pool_mutexes();
  pool_mutex_.instrument(key_pool_mutex);
  reinit_mutex_.instrument(key_reinit_mutex);
}

Ldap_connection_pool::Ldap_connection_pool(Ldap_config &config,
                                           Logger_server &logger)
    : Ldap_connection_pool(config, logger, process_server_health(),
                           process_discovery()) {}

Ldap_connection_pool::~Ldap_connection_pool() = default;

Pool_state Ldap_connection_pool::get_state() {
  Instrumented_lock_guard guard(pool_mutex_);
  return state_;
}

std::uint64_t Ldap_connection_pool::generation() {
  Instrumented_lock_guard guard(pool_mutex_);
  return generation_;
}

std::size_t Ldap_connection_pool::get_idle_count() {
  Instrumented_lock_guard guard(pool_mutex_);
  return idle_.size();
}

std::size_t Ldap_connection_pool::take_expired(Pooled_connection_ptr *out,
                                               std::size_t room,
                                               Clock::time_point now) noexcept {
  if (state_ != Pool_state::READY || live_count_ <= init_size_) return 0;
  std::size_t limit =
      std::min(room, static_cast<std::size_t>(live_count_ - init_size_));
  std::size_t taken = 0;
  // The front entries have been idle longest; the first one that has not
  // been idle long enough ends the run.
  while (taken < limit && taken < idle_.size() &&
         now - idle_[taken].returned >= POOL_IDLE_TIME) {
    out[taken] = std::move(idle_[taken].connection);
    ++taken;
  }
  idle_.erase(idle_.begin(),
              idle_.begin() + static_cast<std::ptrdiff_t>(taken));
  live_count_ -= static_cast<std::int64_t>(taken);
  return taken;
}

void Ldap_connection_pool::close_expired(Pooled_connection_ptr *taken,
                                         std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    logger_.log<Log_level::DEBUG>(
        11787, static_cast<const char *>(taken[i]->connection.id));
    taken[i].reset();
  }
  Statistics::add(statistics().pool_connections_retired,
                  static_cast<long long>(count));
}

#ifdef DIRGATE_TEST_HOOKS
void Ldap_connection_pool::age_idle_connections() {
  Instrumented_lock_guard guard(pool_mutex_);
  Clock::time_point aged = Clock::now() - POOL_IDLE_TIME;
  for (Idle_connection &idle : idle_)
    idle.returned = std::min(idle.returned, aged);
}

void test_hooks::age_idle_connections() {
  if (Ldap_connection_pool *p = pool()) p->age_idle_connections();
}
#endif

void Ldap_connection_pool::empty_pool(Pool_state final_state) {
  std::vector<Idle_connection> left;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    left.swap(idle_);
    live_count_ = 0;
    state_ = final_state;
  }
  close_all(left);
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
  close_all(left);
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
        new (std::nothrow)
            Ldap_connection_options(config_, logger_, health_, discovery_));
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
    Statistics::add(statistics().pool_starts);
    if (!outcome.ok()) Statistics::add(statistics().pool_failed_starts);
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
      Statistics::add(statistics().pool_connections_retired);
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

Status Ldap_connection_pool::borrow(Pooled_connection_ptr &slot,
                                    std::uint64_t *generation) {
  if (slot != nullptr) {
    logger_.log<Log_level::DEBUG>(11786);
    return Status::failure(Failed_step::OTHER);
  }
  enum { NOT_READY, IDLE, NEW, ALL_LENT } outcome;
  Pooled_connection_ptr idle;
  std::uint64_t lent_generation = 0;
  std::shared_ptr<const Ldap_connection_options> options;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    if (state_ != Pool_state::READY) {
      outcome = NOT_READY;
    } else {
      lent_generation = generation_;
      if (!idle_.empty()) {
        outcome = IDLE;
        idle = std::move(idle_.back().connection);
        idle_.pop_back();
      } else if (live_count_ < max_size_) {
        outcome = NEW;
        ++live_count_;
        // Our own reference: a rebuild meanwhile replaces or drops the
        // pool's.
        options = options_;
      } else {
        outcome = ALL_LENT;
      }
    }
  }
  switch (outcome) {
    case NOT_READY:
      logger_.log<Log_level::WARNING>(11772);
      return Status::failure(Failed_step::POOL_NOT_READY);
    case ALL_LENT:
      if (generation != nullptr) *generation = lent_generation;
      // The login's own line (15134) says so at the default level.
      logger_.log<Log_level::WARNING>(11774);
      return Status::failure(Failed_step::POOL_ALL_LENT);
    case IDLE:
      if (generation != nullptr) *generation = lent_generation;
      logger_.log<Log_level::DEBUG>(
          11788, static_cast<const char *>(idle->connection.id));
      slot = std::move(idle);
      return Status::success();
    case NEW:
      break;
  }
  if (generation != nullptr) *generation = lent_generation;
  // The count taken above is given back on every way out but a lent
  // connection, an exception included.
  struct Uncount {
    Ldap_connection_pool &pool;
    std::uint64_t generation;
    bool lent = false;
    ~Uncount() {
      if (lent) return;
      {
        Instrumented_lock_guard guard(pool.pool_mutex_);
        if (pool.generation_ == generation)
          --pool.live_count_;
        else
          --pool.retired_count_;
      }
      pool.note_returned();
    }
  } uncount{*this, lent_generation};
  Pooled_connection_ptr connection(new (std::nothrow) Pooled_connection());
  if (connection == nullptr) return Status::failure(Failed_step::OUT_OF_MEMORY);
  connection->pool_generation = lent_generation;
  Status opened = options != nullptr
                      ? connect_ldap(*options, &connection->connection)
                      : Status::failure(Failed_step::CONNECT);
  if (!opened.ok()) {
    log_ldap_error(logger_, 11801, Log_level::ERROR, 0);
    return Status::failure(connection->connection.tls_failed
                               ? Failed_step::TLS
                               : Failed_step::CONNECT,
                           opened.ldap_rc());
  }
  logger_.log<Log_level::DEBUG>(
      11789, static_cast<const char *>(connection->connection.id));
  uncount.lent = true;
  slot = std::move(connection);
  return Status::success();
}

void Ldap_connection_pool::give_back(Pooled_connection_ptr connection) noexcept {
  if (connection == nullptr) {
    logger_.log<Log_level::DEBUG>(11781);
    return;
  }
  enum { KEPT, CLOSED } outcome;
  Pooled_connection_ptr expired[REAP_BATCH];
  std::size_t expired_count = 0;
  {
    Instrumented_lock_guard guard(pool_mutex_);
    if (connection->pool_generation != generation_) {
      // Lent before the pool was rebuilt: made with the old options.
      --retired_count_;
      outcome = CLOSED;
    } else if (state_ == Pool_state::READY && idle_.size() < idle_.capacity()) {
      // The start made room for every connection that can be live at once,
      // so there always is room here; the test only keeps push_back from
      // ever allocating.
      Clock::time_point now = Clock::now();
      idle_.push_back({std::move(connection), now});
      outcome = KEPT;
      // Surplus is closed here, when a login ends, and not in borrow: a
      // burst of logins after a quiet spell takes the idle connections it
      // finds (from the top) before any of them is closed (from the
      // bottom), instead of closing some and opening new ones.
      expired_count = take_expired(expired, REAP_BATCH, now);
    } else {
      --live_count_;
      outcome = CLOSED;
    }
  }
  if (outcome == KEPT) {
    logger_.log<Log_level::DEBUG>(11783);
    close_expired(expired, expired_count);
    return;
  }
  logger_.log<Log_level::DEBUG>(11782);
  connection.reset();
  Statistics::add(statistics().pool_connections_retired);
  note_returned();
}

void Ldap_connection_pool::note_returned() noexcept {
  { std::lock_guard<std::mutex> hold(returned_mutex_); }
  returned_.notify_all();
}
