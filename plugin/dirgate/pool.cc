#include "pool.h"

#include "config.h"

#include <chrono>
#include <new>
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
  if (psi_mutex_service != nullptr) psi_ = psi_mutex_service->init_mutex(key, &native_);
}

void Instrumented_mutex::lock(const char *file, unsigned int line) {
  psi_locker *locker = nullptr;
  if (psi_ != nullptr)
    locker = psi_mutex_service->start_mutex_wait(psi_, PSI_MUTEX_LOCK, file, line);
  native_.lock();
  if (locker != nullptr) psi_mutex_service->end_mutex_wait(locker, 0);
}

bool Instrumented_mutex::try_lock(const char *file, unsigned int line) {
  psi_locker *locker = nullptr;
  if (psi_ != nullptr)
    locker = psi_mutex_service->start_mutex_wait(psi_, PSI_MUTEX_TRYLOCK, file, line);
  bool taken = native_.try_lock();
  if (locker != nullptr) psi_mutex_service->end_mutex_wait(locker, taken ? 0 : 1);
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

Ldap_connection_pool::~Ldap_connection_pool() { delete options_; }

int Ldap_connection_pool::get_state() {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  return state_;
}

void Ldap_connection_pool::set_state(int value) {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  state_ = value;
}

std::size_t Ldap_connection_pool::get_idle_count() {
  Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
  return idle_.size();
}

bool Ldap_connection_pool::init() {
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    // Another init or destroy is at work on the pool: leave it to that one.
    // Destroying here could tear down the pool the other init just filled.
    log_dirgate<LOG_WARNING>(11766);
    return true;
  }
  {
    bool failed = true;
    g_ldap_config.set_options_changed(false);
    bool host_set;
    {
      Config_read_guard read(g_ldap_config);
      init_size_ = g_ldap_config.init_pool_size;
      max_size_ = g_ldap_config.max_pool_size;
      host_set = g_ldap_config.server_host[0] != '\0';
    }
    if (!host_set) {
      log_dirgate<LOG_DEBUG>(11252,
          "LDAP server host is not set, Skip LDAP connection pool initialization.");
    } else {
      int state = get_state();
      if (state == POOL_READY) {
        log_dirgate<LOG_WARNING>(11767);
      } else if (state == POOL_INITIALIZING) {
        log_dirgate<LOG_WARNING>(11768);
      } else if (state == POOL_DESTROYING) {
        log_dirgate<LOG_WARNING>(11769);
      } else if (max_size_ == 0) {
        log_dirgate<LOG_INFO>(11743);
        failed = false;
      } else {
        std::vector<Ldap_connection *> left;
        {
          Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
          state_ = POOL_INITIALIZING;
          live_count_ = 0;
          // A pool marked uninitialised without a destroy may still hold idle
          // connections; they would no longer be counted.
          left.assign(idle_.begin(), idle_.end());
          idle_.clear();
        }
        for (Ldap_connection *connection : left) delete connection;
        delete options_;
        options_ = new (std::nothrow) Ldap_connection_options();
        if (options_ == nullptr) {
          log_dirgate<LOG_INFO>(11744);
        } else {
          failed = false;
          for (std::int64_t i = 0; i < init_size_; ++i) {
            Ldap_connection *connection = new (std::nothrow) Ldap_connection();
            if (connection == nullptr) {
              failed = true;
              break;
            }
            if (connect_ldap(options_, connection)) {
              log_dirgate<LOG_INFO>(11745);
              delete connection;
              failed = true;
              break;
            }
            Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
            idle_.push_back(connection);
            ++live_count_;
          }
          if (!failed) set_state(POOL_READY);
        }
      }
    }
    reinit_mutex_.unlock();
    if (!failed) return false;
  }
  if (get_state() != POOL_UNINITIALIZED) {
    log_dirgate<LOG_ERROR>(11773);
    destroy();
  }
  return true;
}

bool Ldap_connection_pool::destroy() { return destroy(nullptr); }

bool Ldap_connection_pool::destroy(bool *busy) {
  if (busy != nullptr) *busy = false;
  if (!reinit_mutex_.try_lock(__FILE__, __LINE__)) {
    log_dirgate<LOG_WARNING>(11770);
    if (busy != nullptr) *busy = true;
    return true;
  }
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
    // Lent connections are closed by give_back while the pool is being
    // destroyed; wait for the last of them. A login holds its connection for
    // the length of a few directory calls, each limited by the handle's
    // time limit, so the wait ends.
    std::int64_t live;
    do {
      {
        Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
        live = live_count_;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } while (live > 0);
    failed = false;
  } else {
    log_dirgate<LOG_WARNING>(11771);
  }
  std::vector<Ldap_connection *> left;
  {
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
    left.assign(idle_.begin(), idle_.end());
    idle_.clear();
    live_count_ = 0;
    state_ = POOL_DESTROYED;
  }
  for (Ldap_connection *connection : left) delete connection;
  delete options_;
  options_ = nullptr;
  reinit_mutex_.unlock();
  return failed;
}

bool Ldap_connection_pool::reinit() {
  log_dirgate<LOG_DEBUG>(11805);
  bool destroy_failed = false;
  bool busy = false;
  int state = get_state();
  if (state != POOL_DESTROYED && state != POOL_UNINITIALIZED)
    destroy_failed = destroy(&busy);
  // When another init or destroy holds the pool, its outcome stands: marking
  // the pool uninitialised under it could hide the connections it fills.
  if (busy) return true;
  set_state(POOL_UNINITIALIZED);
  if (destroy_failed) return true;
  return init();
}

bool Ldap_connection_pool::needs_reinit() {
  log_dirgate<LOG_DEBUG>(11252, "Checking if re-initialization of connection pool is required.");
  if (get_state() == POOL_UNINITIALIZED) {
    log_dirgate<LOG_DEBUG>(11252,
        "Pool initialization is not attempted, initialization required.");
    return true;
  }
  if (g_ldap_config.get_options_changed()) {
    log_dirgate<LOG_DEBUG>(11252,
        "LDAP server connection options has modified,  re-initialization required.");
    return true;
  }
  return false;
}

bool Ldap_connection_pool::borrow(Ldap_connection **slot) {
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
    // The options record lives as long as the pool is not destroyed, and
    // destroy waits for this connection to be counted back.
    Ldap_connection_options *options = options_;
    pool_mutex_.unlock();
    Ldap_connection *connection = new (std::nothrow) Ldap_connection();
    if (connection != nullptr) {
      *slot = connection;
      if (!connect_ldap(options, connection)) {
        log_dirgate<LOG_DEBUG>(11789, static_cast<const char *>(connection->id));
        return false;
      }
      log_ldap_error(11801, 3, 0);
      delete connection;
      *slot = nullptr;
    }
    Instrumented_lock_guard guard(pool_mutex_, __FILE__, __LINE__);
    --live_count_;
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
