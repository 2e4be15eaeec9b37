#include "pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "connection.h"
#include "log_server.h"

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

std::atomic<Ldap_connection_pool *> g_pool{nullptr};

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

Ldap_connection_pool::Ldap_connection_pool() {
  register_pool_mutexes();
  pool_mutex_.instrument(key_pool_mutex);
  reinit_mutex_.instrument(key_reinit_mutex);
}

Ldap_connection_pool::~Ldap_connection_pool() = default;

int Ldap_connection_pool::get_state() {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  return state_;
}

void Ldap_connection_pool::set_state(int value) {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  state_ = value;
}

std::uint64_t Ldap_connection_pool::generation() {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  return generation_;
}

std::size_t Ldap_connection_pool::get_idle_count() {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  return idle_.size();
}

void Ldap_connection_pool::empty_pool(int final_state) {
  std::vector<Ldap_connection *> left;
  {
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
    left.assign(idle_.begin(), idle_.end());
    idle_.clear();
    live_count_ = 0;
    state_ = final_state;
  }
  for (Ldap_connection *connection : left) delete connection;
}

void Ldap_connection_pool::note_start(bool failed) {
  std::chrono::seconds delay;
  {
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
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
  log_dirgate<LOG_WARNING>(11252, text.c_str());
}

bool Ldap_connection_pool::init() {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    // Another init or destroy is at work on the pool: leave it to that one.
    // Destroying here could tear down the pool the other init just filled.
    log_dirgate<LOG_WARNING>(11766);
    return true;
  }
  bool failed = init_locked();
  reinit_mutex_.unlock();
  return failed;
}

bool Ldap_connection_pool::init_locked() {
  bool failed = true;
  g_ldap_config.set_options_changed(false);
  bool host_set;
  {
    Config_read_guard read(g_ldap_config);
    init_size_ = g_ldap_config.init_pool_size;
    max_size_ = g_ldap_config.max_pool_size;
    host_set = g_ldap_config.server_host[0] != '\0';
  }
  int state = get_state();
  if (!host_set) {
    log_dirgate<LOG_DEBUG>(11252,
                           "LDAP server host is not set, Skip LDAP connection "
                           "pool initialization.");
  } else if (state == POOL_READY) {
    log_dirgate<LOG_WARNING>(11767);
  } else if (state == POOL_INITIALIZING) {
    log_dirgate<LOG_WARNING>(11768);
  } else if (state == POOL_DESTROYING) {
    log_dirgate<LOG_WARNING>(11769);
  } else if (max_size_ == 0) {
    log_dirgate<LOG_INFO>(11743);
    return false;
  } else {
    // A pool marked uninitialised without a destroy may still hold idle
    // connections; they would no longer be counted. Nothing is lent out in
    // this state, so no connection is lost from the count.
    empty_pool(POOL_INITIALIZING);
    std::uint64_t generation;
    {
      Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
      generation = ++generation_;
    }
    std::shared_ptr<const Ldap_connection_options> options(
        new (std::nothrow) Ldap_connection_options(g_ldap_config));
    if (options == nullptr) {
      log_dirgate<LOG_INFO>(11744);
    } else {
      {
        Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
        options_ = options;
      }
      failed = false;
      for (std::int64_t i = 0; i < init_size_; ++i) {
        Ldap_connection *connection = new (std::nothrow) Ldap_connection();
        if (connection == nullptr) {
          failed = true;
          break;
        }
        if (connect_ldap(*options, connection)) {
          log_dirgate<LOG_INFO>(11745);
          delete connection;
          failed = true;
          break;
        }
        connection->pool_generation = generation;
        Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
        idle_.push_back(connection);
        ++live_count_;
      }
      if (!failed) {
        Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
        state_ = POOL_READY;
      }
    }
    note_start(failed);
  }
  if (failed && get_state() != POOL_UNINITIALIZED) {
    log_dirgate<LOG_ERROR>(11773);
    destroy_locked(true);
  }
  return failed;
}

bool Ldap_connection_pool::destroy() {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    log_dirgate<LOG_WARNING>(11770);
    return true;
  }
  bool failed = destroy_locked(true);
  reinit_mutex_.unlock();
  return failed;
}

bool Ldap_connection_pool::destroy_and_reset() {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    log_dirgate<LOG_WARNING>(11770);
    return true;
  }
  bool failed = destroy_locked(true);
  set_state(POOL_UNINITIALIZED);
  reinit_mutex_.unlock();
  return failed;
}

bool Ldap_connection_pool::destroy_locked(bool wait_for_lent) {
  bool failed = true;
  if (get_state() == POOL_READY) {
    std::size_t idle_count;
    {
      Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
      idle_count = idle_.size();
      state_ = POOL_DESTROYING;
    }
    while (idle_count > 0) {
      Ldap_connection *connection = nullptr;
      {
        Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
        if (idle_.empty()) break;
        connection = idle_.back();
        idle_.pop_back();
        --live_count_;
      }
      log_dirgate<LOG_DEBUG>(11787, static_cast<const char *>(connection->id));
      delete connection;
    }
    if (wait_for_lent) {
      // Lent connections are closed by give_back while the pool is being
      // destroyed; wait for the last of them. A login holds its connection
      // for the length of a few directory calls, each limited by the
      // handle's time limit, so the wait ends.
      std::int64_t live;
      do {
        {
          Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
          live = live_count_ + retired_count_;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      } while (live > 0);
    } else {
      // Retire the lent connections instead of waiting for them: they
      // belong to this generation, and give_back closes every connection of
      // an older one without counting it.
      Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
      retired_count_ += live_count_;
      live_count_ = 0;
      ++generation_;
    }
    failed = false;
  } else {
    log_dirgate<LOG_WARNING>(11771);
  }
  empty_pool(POOL_DESTROYED);
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  options_.reset();
  return failed;
}

bool Ldap_connection_pool::reinit(std::uint64_t seen_generation) {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    // Another login or an assignment is rebuilding the pool; its outcome
    // stands, and this login does not wait for it.
    log_dirgate<LOG_WARNING>(11766);
    return true;
  }
  // Decide on the state as it is now, under the same hold as the work: a
  // state read before taking the pool could be stale, and acting on it
  // could reset a pool that another login has just filled.
  bool changed = g_ldap_config.get_options_changed();
  int state;
  std::uint64_t generation;
  Clock::time_point next_restart;
  {
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
    state = state_;
    generation = generation_;
    next_restart = next_restart_;
  }
  bool failed;
  if (!changed && state == POOL_READY && generation != seen_generation) {
    failed = false;
  } else if (!changed && state == POOL_DESTROYED &&
             Clock::now() < next_restart) {
    failed = true;
  } else {
    log_dirgate<LOG_DEBUG>(11805);
    if (changed) note_start(false);
    // A rebuild does not wait for lent connections: the logins holding them
    // go on, and the pool is refilled at once for the others.
    if (state == POOL_READY) destroy_locked(false);
    set_state(POOL_UNINITIALIZED);
    failed = init_locked();
  }
  reinit_mutex_.unlock();
  return failed;
}

bool Ldap_connection_pool::needs_reinit() {
  log_dirgate<LOG_DEBUG>(
      11252, "Checking if re-initialization of connection pool is required.");
  if (get_state() == POOL_UNINITIALIZED) {
    log_dirgate<LOG_DEBUG>(
        11252,
        "Pool initialization is not attempted, initialization required.");
    return true;
  }
  if (g_ldap_config.get_options_changed()) {
    log_dirgate<LOG_DEBUG>(11252,
                           "LDAP server connection options has modified,  "
                           "re-initialization required.");
    return true;
  }
  bool restart_due;
  {
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
    restart_due = state_ == POOL_DESTROYED && Clock::now() >= next_restart_;
  }
  if (restart_due) {
    log_dirgate<LOG_DEBUG>(
        11252,
        "The connection pool failed to start and its back-off has passed, "
        "re-initialization required.");
    return true;
  }
  return false;
}

bool Ldap_connection_pool::borrow(Ldap_connection **slot,
                                  std::uint64_t *generation) {
  if (slot == nullptr || *slot != nullptr) {
    log_dirgate<LOG_DEBUG>(11786);
    return true;
  }
  pool_mutex_.lock(__FILE__, __LINE__);
  if (state_ != POOL_READY) {
    pool_mutex_.unlock();
    log_dirgate<LOG_WARNING>(11772);
    return true;
  }
  if (generation != nullptr) *generation = generation_;
  if (!idle_.empty()) {
    Ldap_connection *connection = idle_.back();
    idle_.pop_back();
    pool_mutex_.unlock();
    *slot = connection;
    log_dirgate<LOG_DEBUG>(11788, static_cast<const char *>(connection->id));
    return false;
  }
  if (live_count_ < max_size_) {
    ++live_count_;
    std::uint64_t lent_generation = generation_;
    // Our own reference: a rebuild meanwhile replaces or drops the pool's.
    std::shared_ptr<const Ldap_connection_options> options = options_;
    pool_mutex_.unlock();
    Ldap_connection *connection = new (std::nothrow) Ldap_connection();
    if (connection != nullptr) {
      *slot = connection;
      connection->pool_generation = lent_generation;
      if (!connect_ldap(options.get(), connection)) {
        log_dirgate<LOG_DEBUG>(11789,
                               static_cast<const char *>(connection->id));
        return false;
      }
      log_ldap_error(11801, 3, 0);
      delete connection;
      *slot = nullptr;
    }
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
    if (generation_ == lent_generation)
      --live_count_;
    else
      --retired_count_;
    return true;
  }
  pool_mutex_.unlock();
  log_dirgate<LOG_ERROR>(11774);
  return false;
}

bool Ldap_connection_pool::give_back(Ldap_connection **slot) {
  if (slot == nullptr || *slot == nullptr) {
    log_dirgate<LOG_DEBUG>(11781);
    return true;
  }
  pool_mutex_.lock(__FILE__, __LINE__);
  if ((*slot)->pool_generation != generation_) {
    // Lent before the pool was rebuilt: made with the old options.
    --retired_count_;
    pool_mutex_.unlock();
    log_dirgate<LOG_DEBUG>(11782);
    delete *slot;
    *slot = nullptr;
    return false;
  }
  if (state_ == POOL_READY && live_count_ <= init_size_) {
    idle_.push_back(*slot);
    pool_mutex_.unlock();
    log_dirgate<LOG_DEBUG>(11783);
    return false;
  }
  --live_count_;
  pool_mutex_.unlock();
  log_dirgate<LOG_DEBUG>(11782);
  delete *slot;
  *slot = nullptr;
  return false;
}

void create_connection_pool() {
  if (g_pool.load() != nullptr) return;
  g_pool.store(new (std::nothrow) Ldap_connection_pool());
}

bool get_connection_pool(Ldap_connection_pool **out) {
  Ldap_connection_pool *pool = g_pool.load();
  if (out != nullptr) *out = pool;
  return pool == nullptr;
}

void delete_connection_pool() { delete g_pool.exchange(nullptr); }
