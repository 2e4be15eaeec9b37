#include "connection_walk.h"

#include <algorithm>

#include "connection_loan.h"
#include "connection_records.h"
#include "fixed_text.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "login_cache.h"
#include "login_rejection.h"
#include "login_settings.h"
#include "pool.h"
#include "server_list.h"

namespace dirgate {

namespace {

/* What a rejected login says of a TLS failure: the settings to look at. */
constexpr const char *TLS_FAILURE_TEXT =
    "the server answered, but no TLS session could be made with it; check "
    "dirgate_ca_path and the server's certificate";

/* Opens a connection of the login's own into `loan`: to `private_host`
 * when one is given, otherwise as the store says. Held even when opening
 * failed. */
Status open_own_connection(const Step_context &step, Connection_loan &loan,
                           const std::string *private_host,
                           std::chrono::steady_clock::time_point began) {
  Ldap_connection_options options(step.services.config, step.services.logger,
                                  step.services.records);
  if (private_host != nullptr) {
    // An entry of server_host fits; a longer text is never cut into
    // another server's name.
    if (!copy_text(options.host, private_host->c_str()).ok()) {
      step.rejection.note(Rejection::OTHER, 0, nullptr,
                          "a server name is longer than dirgate keeps");
      return Status::failure(Failed_step::SETTINGS);
    }
    options.omit_port_in_url = true;
  }
  // A server that already let a time limit pass during this login (the
  // pool's start on this thread included) is not waited for again.
  options.skip_unanswered_since = began;
  Status opened = loan.open_own(options);
  if (loan.holds()) step.services.logger.log<Log_level::DEBUG>(11777);
  if (opened.ok()) return Status::success();
  if (loan.connection() != nullptr && loan.connection()->tls_failed) {
    step.rejection.note(Rejection::TLS_FAILED, 0, loan.connection(),
                        TLS_FAILURE_TEXT);
    return Status::failure(Failed_step::TLS);
  }
  step.rejection.note(Rejection::DIRECTORY_UNREACHABLE, 0, loan.connection(),
                      "no listed server could be connected");
  return Status::failure(Failed_step::CONNECT);
}

/* A connection from the pool into `loan`. */
Status borrow_connection(const Step_context &step, Connection_loan &loan,
                         std::chrono::steady_clock::time_point began) {
  Ldap_connection_pool *pool = step.services.pool;
  step.services.logger.log<Log_level::DEBUG>(11778);
  if (pool == nullptr) {
    step.rejection.note(Rejection::OTHER, 0, nullptr, "no connection pool");
    return Status::failure(Failed_step::OTHER);
  }
  // A failed rebuild is seen by borrow: the pool is then not ready.
  if (pool->needs_reinit()) (void)pool->reinit(pool->generation());
  switch (loan.borrow(*pool).failed_step()) {
    case Failed_step::NONE:
      return Status::success();
    case Failed_step::POOL_ALL_LENT:
      // The loan is empty: no connection, which acquire_connection says.
      step.rejection.note(Rejection::NO_FREE_CONNECTION, 0, nullptr,
                          "every one of the pool's connections is lent");
      return Status::success();
    case Failed_step::POOL_NOT_READY:
      // The pool is being rebuilt, or its last start failed and waits for
      // its back-off: the login does not wait for it, nor fail because of
      // it, but is served by one connection of its own. What borrow said
      // decides; the pool's state is not read again, since a rebuild may
      // end in between.
      step.services.logger.log<Log_level::DEBUG>(
          11252,
          "LDAP connection pool is not ready, the login "
          "uses a connection of its own.");
      return open_own_connection(step, loan, nullptr, began);
    case Failed_step::TLS:
      step.rejection.note(Rejection::TLS_FAILED, 0, nullptr, TLS_FAILURE_TEXT);
      return Status::failure(Failed_step::TLS);
    default:
      step.rejection.note(Rejection::DIRECTORY_UNREACHABLE, 0, nullptr,
                          "a new pooled connection could not be opened");
      return Status::failure(Failed_step::CONNECT);
  }
}

/* The number of configured servers (at least 1), and whether one of them
 * is not marked down; both from the store's current server_host. */
std::size_t server_count(const Step_context &step) {
  Ldap_connection_options options(step.services.config, step.services.logger,
                                  step.services.records);
  std::vector<Ldap_server_entry> entries;
  if (!read_server_entries(options, entries).ok() || entries.empty()) return 1;
  return entries.size();
}

bool any_server_up(const Step_context &step) {
  Ldap_connection_options options(step.services.config, step.services.logger,
                                  step.services.records);
  std::vector<Ldap_server_entry> entries;
  if (!read_server_entries(options, entries).ok()) return false;
  for (const Ldap_server_entry &entry : entries)
    if (!options.health.is_down(entry.url)) return true;
  return false;
}

}  // namespace

Status acquire_connection(const Step_context &step, Connection_loan &loan,
                          const std::string *private_host,
                          std::chrono::steady_clock::time_point began) {
  step.rejection.restart();
  Status taken = private_host == nullptr && step.settings.pool_enabled
                     ? borrow_connection(step, loan, began)
                     : open_own_connection(step, loan, private_host, began);
  if (!taken.ok())
    log_ldap_error(step.services.logger, 11797, Log_level::WARNING, 0,
                   loan.connection());
  if (loan.connection() == nullptr || loan.connection()->handle == nullptr) {
    step.services.logger.log<Log_level::INFO>(11740);
    return taken.ok() ? Status::failure(Failed_step::POOL_ALL_LENT) : taken;
  }
  return taken;
}

void release_connection(const Step_context &step, Connection_loan &loan) {
  if (!loan.holds()) {
    step.services.logger.log<Log_level::INFO>(11741);
    return;
  }
  loan.release();
}

Connection_walk::Connection_walk(const Step_context &step,
                                 Ldap_auth_method method,
                                 const Kept_answer &kept,
                                 std::chrono::steady_clock::time_point began)
    : step_(step), method_(method), kept_(kept), began_(began) {}

bool Connection_walk::next(Connection_loan &loan) {
  if (over_) {
    finish();
    return false;
  }
  bool more =
      method_ == AUTH_METHOD_AD_FOREST ? next_forest(loan) : next_simple(loan);
  if (!more) finish();
  return more;
}

bool Connection_walk::next_simple(Connection_loan &loan) {
  if (started_) {
    // Another try only after a failure at the connection level of a
    // connection that was held.
    if (result_.ok() || !is_connection_failure(result_.ldap_rc()) ||
        !loan.holds())
      return false;
    if (tries_ == 0) retry_limit_ = server_count(step_);
    if (tries_ >= retry_limit_) return false;
    ++tries_;
    bool pooled = loan.is_pooled();
    std::uint64_t lent_generation = loan.pool_generation();
    note_server_failure(loan, result_.ldap_rc());
    if ((is_time_out(result_.ldap_rc()) || !pooled) && !any_server_up(step_))
      return false;
    release_connection(step_, loan);
    if (pooled) (void)step_.services.pool->reinit(lent_generation);
  }
  started_ = true;
  result_ = acquire_connection(step_, loan, nullptr, began_);
  return result_.ok();
}

bool Connection_walk::next_forest(Connection_loan &loan) {
  if (!started_) {
    started_ = true;
    result_ = acquire_connection(step_, loan, nullptr, began_);
    if (!result_.ok()) return false;
    order_servers();
    // No server listed: nothing proved the login.
    result_ = Status::failure(Failed_step::OTHER);
  }
  while (position_ < order_.size()) {
    // A resting server is only asked when none of the others could be.
    if (position_ >= awake_ && answered_) break;
    const std::string *server = order_[position_++];
    release_connection(step_, loan);
    result_ = acquire_connection(step_, loan, server, began_);
    if (result_.ok()) return true;
  }
  user_absent_ = !order_.empty() && lacking_ == order_.size();
  return false;
}

void Connection_walk::order_servers() {
  for (std::string_view host : split_hosts(step_.settings.server_host.c_str()))
    servers_.emplace_back(host);
  Ldap_connection_options store_options(
      step_.services.config, step_.services.logger, step_.services.records);
  std::vector<const std::string *> resting;
  probes_.reserve(servers_.size());
  for (const std::string &server : servers_) {
    std::string url = server_url(server.c_str(), store_options);
    Server_probe probe(store_options.health);
    bool rests = !url.empty() && probe.rests(url);
    if (probe.held()) probes_.push_back(std::move(probe));
    if (rests && servers_.size() > 1)
      log_resting_server(step_.services.logger, url);
    (rests ? resting : order_).push_back(&server);
  }
  awake_ = order_.size();
  const std::string &kept_server = kept_.server();
  if (!kept_server.empty()) {
    auto first = std::find_if(
        order_.begin(), order_.end(), [&](const std::string *server) {
          return server_url(server->c_str(), store_options) == kept_server;
        });
    if (first != order_.end()) std::rotate(order_.begin(), first, first + 1);
  }
  order_.insert(order_.end(), resting.begin(), resting.end());
}

void Connection_walk::attempted(Connection_loan &loan, const Status &result,
                                bool in_user_search, bool user_absent) {
  result_ = result;
  user_absent_ = user_absent;
  if (method_ != AUTH_METHOD_AD_FOREST) return;
  user_absent_ = false;
  if (!result.ok() && in_user_search &&
      !is_connection_failure(result.ldap_rc())) {
    over_ = true;
    return;
  }
  if (!in_user_search && user_absent) ++lacking_;
  if (result.ok()) {
    over_ = true;
    return;
  }
  if (is_connection_failure(result.ldap_rc()))
    note_server_failure(loan, result.ldap_rc());
  else
    answered_ = true;
}

void Connection_walk::finish() {
  over_ = true;
  // The probes claimed are held until the walk ends.
  probes_.clear();
}

void Connection_walk::note_server_failure(const Connection_loan &loan,
                                          int ldap_rc) {
  Ldap_connection *connection = loan.connection();
  if (connection == nullptr || connection->url.empty()) return;
  step_.services.records.health.mark_down(connection->url, is_time_out(ldap_rc),
                                          ldap_rc);
  std::string text = "LDAP server " + connection->url +
                     " failed during the login (" + ldap_err2string(ldap_rc) +
                     "); for " + std::to_string(SERVER_REST_TIME.count()) +
                     " s it is tried after the other listed servers.";
  step_.services.logger.log<Log_level::WARNING>(11252, text.c_str());
}

}  // namespace dirgate
