// The pool's lending: borrow, give_back and the closing of surplus idle
// connections, with the pool's mutexes (starts and rebuilds are in
// pool_rebuild.cc).
#include "pool.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <utility>

#include "connection.h"
#include "connection_open.h"
#include "connection_records.h"
#include "ldap_error.h"
#include "log_server.h"
#include "test_hooks.h"

namespace dirgate {

namespace {

constinit quarn::Lock_name pool_lock_name{"ldap", "pool_key"};
constinit quarn::Lock_name reinit_lock_name{"ldap", "pool_reinit_key"};

/* Surplus connections closed by one give_back at most, so that the login
 * that happens to end then pays for a few closes only. */
constexpr std::size_t REAP_BATCH = 4;

}  // namespace

Ldap_connection_pool::Ldap_connection_pool(Ldap_config &config,
                                           Logger_server &logger,
                                           Connection_records &records)
    : config_(config),
      logger_(logger),
      records_(records),
      reinit_mutex_(reinit_lock_name),
      pool_mutex_(pool_lock_name) {}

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
  Statistics::add(records_.statistics.pool_connections_retired,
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

void Ldap_connection_pool::give_back(
    Pooled_connection_ptr connection) noexcept {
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
  Statistics::add(records_.statistics.pool_connections_retired);
  note_returned();
}

void Ldap_connection_pool::note_returned() noexcept {
  { std::lock_guard<std::mutex> hold(returned_mutex_); }
  returned_.notify_all();
}

}  // namespace dirgate
