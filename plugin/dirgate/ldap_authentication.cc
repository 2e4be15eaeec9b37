#include "ldap_authentication.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "connection_open.h"
#include "failure_budget.h"
#include "fixed_text.h"
#include "group_mapping.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "pool.h"
#include "search.h"
#include "server_health.h"
#include "server_list.h"
#include "statistics.h"
#include "subtree_search.h"

namespace {

/* What a rejected login says of a TLS failure: the settings to look at. */
constexpr const char *TLS_FAILURE_TEXT =
    "the server answered, but no TLS session could be made with it; check "
    "dirgate_ca_path and the server's certificate";

/* The prefix of a group_search_attr "{GA}attr", which reads the groups from
 * attribute attr of the user's own entry instead of searching the base. */
constexpr std::string_view USER_ENTRY_GROUPS = "{GA}";

/* A global catalog (ports 3268 and 3269) answers for the whole forest from
 * the root of the directory, so an empty base is a base there. */
bool answers_for_whole_forest(const Ldap_connection *connection) {
  if (connection == nullptr) return false;
  std::string_view url(connection->url);
  return url.ends_with(":3268") || url.ends_with(":3269");
}

std::string filter_escaped(std::string value) {
  escape_filter_value(value);
  return value;
}

bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Account_lookup parse_auth_string(std::string_view name,
                                 std::string_view auth_string,
                                 std::string_view user_search_attr) {
  Account_lookup lookup;
  std::string n = name_before_at(std::string(name).c_str());
  std::string attribute(user_search_attr);
  lookup.search_filter = attribute + "=" + filter_escaped(n);
  std::string s(auth_string);
  std::string::size_type hash = s.find('#');
  if (hash != std::string::npos) {
    if (hash + 1 < s.size()) lookup.group_mapping = s.substr(hash + 1);
    s.resize(hash);
  }
  if (!s.empty() && s[0] == '+') {
    s.erase(0, 1);
    std::string rdn_value = n;
    escape_rdn_value(rdn_value);
    lookup.dn = attribute + "=" + rdn_value;
    if (!s.empty()) lookup.dn += "," + s;
  } else {
    lookup.dn = s;
  }
  return lookup;
}

Ldap_authentication::Ldap_authentication(const Ldap_config &config_in,
                                         Ldap_connection_pool *pool_in,
                                         Logger_server &logger_in,
                                         Failure_budget *budget_in,
                                         Search_cache *cache_in)
    : config(config_in),
      pool(pool_in),
      logger(logger_in),
      budget(budget_in),
      cache(cache_in) {
  // Read before the snapshot, so that what this login finds under settings
  // an assignment replaces meanwhile is not kept (search_cache.h).
  if (cache != nullptr) cache_generation = cache->generation();
  Config_read_guard read(config);
  user_search_attr = config.user_search_attr;
  group_search_attr = config.group_search_attr;
  group_search_filter = config.group_search_filter;
  user_search_filter = config.user_search_filter;
  bind_base_dn = config.bind_base_dn;
  server_host = config.server_host;
  root.dn = config.bind_root_dn;
  root.password.assign(config.bind_root_pwd, std::strlen(config.bind_root_pwd));
  root_generation = config.service_credentials_generation;
  pool_enabled = config.max_pool_size != 0;
  cache_ttl = config.cache_ttl;
}

// The loan gives back or closes a connection still held when the login flow
// stopped early.
Ldap_authentication::~Ldap_authentication() = default;

LDAP *Ldap_authentication::handle() const {
  Ldap_connection *connection = loan.connection();
  return connection != nullptr ? connection->handle : nullptr;
}

Ldap_auth_result Ldap_authentication::bind(Ldap_connection *connection,
                                           Ldap_user_identity &identity,
                                           bool require_password) {
  if (connection == nullptr || connection->handle == nullptr)
    return auth_failure;
  bool service = &identity == &root;
  if (service && connection->is_bound_as_service(root.dn, root_generation)) {
    std::string text = "LDAP connection " + std::string(connection->id) +
                       " is already bound as '" + root.dn +
                       "' with the current service credentials; the bind is "
                       "skipped.";
    logger.log<Log_level::DEBUG>(11252, text.c_str());
    if (counts_logins) Statistics::add(statistics().service_binds_skipped);
    return auth_success;
  }
  if (require_password && identity.dn.empty()) {
    // The user search found no entry: nobody of that name to bind as.
    std::string text = "No directory entry matches the login name '" +
                       identity.name + "'; the login is refused.";
    logger.log<Log_level::INFO>(11252, text.c_str());
    note_rejection(Rejection::UNKNOWN_USER, 0, nullptr,
                   "no directory entry matches the login name");
    return auth_failure;
  }
  if (require_password && identity.password.empty()) {
    // An empty password would make an unauthenticated bind, which the
    // directory answers with success without checking anything.
    logger.log<Log_level::INFO>(13447);
    note_rejection(Rejection::WRONG_PASSWORD, 0, nullptr,
                   "the password is empty");
    return auth_failure;
  }
  // Written only for a bind that is sent.
  logger.log<Log_level::INFO>(11764, static_cast<const char *>(connection->id),
                              identity.dn.c_str());
  // Whatever comes of this bind, the handle no longer holds the service
  // account's.
  connection->forget_bind();
  berval credentials;
  // The password goes as the bytes it is, at its whole length.
  credentials.bv_val = const_cast<char *>(identity.password.data());
  credentials.bv_len = identity.password.size();
  int rc = ldap_sasl_bind_s(connection->handle, identity.dn.c_str(),
                            LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                            nullptr);
  if (is_ldap_success(rc)) {
    if (service) {
      connection->remember_service_bind(root.dn, root_generation);
      process_server_health().note_service_bind(connection->url,
                                                root_generation, false);
    }
    return auth_success;
  }
  if (service && !is_connection_failure(rc))
    process_server_health().note_service_bind(connection->url, root_generation,
                                              true);
  std::string text = ldap_error_text(rc, connection);
  // The service account's own failure reads apart from a user's wrong
  // password: it is a configuration fault that fails every login.
  // The login's one error line (15134) carries the cause and this text;
  // the step's own line is for the levels above it.
  if (service) {
    text = " for the service account '" + identity.dn + "':" + text;
    if (!is_connection_failure(rc))
      text += "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
    logger.log<Log_level::WARNING>(11800, text.c_str());
  } else {
    text = " as '" + identity.dn + "':" + text;
    logger.log<Log_level::INFO>(11800, text.c_str());
  }
  if (service)
    note_rejection(Rejection::SERVICE_ACCOUNT, rc, connection,
                   "the bind as '" + identity.dn + "' was refused");
  else if (ldap_result_kind(rc) == Ldap_result_kind::BAD_CREDENTIALS) {
    password_refused = true;
    note_rejection(Rejection::WRONG_PASSWORD, rc, connection);
  } else
    note_rejection(Rejection::OTHER, rc, connection,
                   "the directory refused the user's bind");
  return Ldap_auth_result{rc, true};
}

Ldap_auth_result Ldap_authentication::bind_service() {
  return bind(loan.connection(), root, false);
}

Ldap_connection *Ldap_authentication::password_checker(int *rc) {
  Pooled_connection *pooled = loan.pooled();
  Ldap_connection *connection = &pooled->connection;
  if (pooled->password_checker != nullptr &&
      pooled->password_checker->handle != nullptr)
    return pooled->password_checker.get();
  // The same server as the searches, so that a login is proved where its
  // user was found, over the same kind of transport.
  auto checker = std::make_unique<Ldap_connection>();
  Ldap_connection_options options(config, logger);
  Ldap_server_entry entry{connection->url, connection->ldaps};
  Status opened = open_server(options, entry, checker.get());
  *rc = opened.ldap_rc();
  if (!opened.ok()) {
    std::string text = ldap_error_text(*rc, checker.get()) +
                       "; the connection that checks passwords beside "
                       "pooled connection " +
                       connection->id + " could not be opened";
    logger.log<Log_level::WARNING>(11802, text.c_str());
    note_rejection(Rejection::OTHER, *rc, checker.get(),
                   "the password checker could not be opened");
    return nullptr;
  }
  pooled->password_checker = std::move(checker);
  return pooled->password_checker.get();
}

Ldap_auth_result Ldap_authentication::bind_user() {
  Ldap_connection *connection = loan.connection();
  // A connection of the login's own checks the password itself, as its last
  // call; so does any bind refused before it is sent.
  if (!loan.is_pooled() || user.dn.empty() || user.password.empty()) {
    Ldap_auth_result result = bind(connection, user, true);
    forget_kept_after_refusal(result);
    return result;
  }
  int rc = 0;
  Ldap_connection *checker = password_checker(&rc);
  if (checker == nullptr) return Ldap_auth_result{rc, true};
  Ldap_auth_result result = bind(checker, user, true);
  forget_kept_after_refusal(result);
  // A checker whose server went away is opened again by the next login.
  if (result.failed && is_connection_failure(result.ldap_rc))
    loan.pooled()->password_checker.reset();
  return result;
}

void Ldap_authentication::set_private_server(const char *host) {
  private_host = host != nullptr ? host : "";
  private_server = true;
}

void Ldap_authentication::begin_attempt() {
  // Every attempt starts from what the account says, so that a retry on
  // another server searches the user there again.
  if (given_auth_string && !account_logged) {
    logger.log<Log_level::INFO>(11755, auth_string.c_str(),
                                static_cast<int>(auth_string_length));
  }
  account = parse_auth_string(user.name, auth_string, user_search_attr);
  // A filter of the DBA's own finds the user instead of
  // (user_search_attr=<name>); {UD} has no DN to stand for yet.
  if (!user_search_filter.empty())
    account.search_filter =
        fill_filter(user_search_filter, filter_values(user.name, ""));
  if (!account_logged)
    logger.log<Log_level::INFO>(13342, account.group_mapping.c_str());
  account_logged = true;
  user.dn = account.dn;
  bound_as_user = false;
  entry_group_values.reset();
  groups_result.reset();
  groups.clear();
  mapped_account.clear();
  rejection = Rejection::OTHER;
  rejection_detail.clear();
  rejection_rc = 0;
}

bool Ldap_authentication::acquire_connection() {
  begin_attempt();
  bool failed = false;
  if (!private_server && pool_enabled) {
    logger.log<Log_level::DEBUG>(11778);
    if (pool == nullptr) {
      failed = true;
      note_rejection(Rejection::OTHER, 0, nullptr, "no connection pool");
    } else {
      // A failed rebuild is seen by borrow: the pool is then not ready.
      if (pool->needs_reinit()) (void)pool->reinit(pool->generation());
      switch (loan.borrow(*pool).failed_step()) {
        case Failed_step::NONE:
          break;
        case Failed_step::POOL_ALL_LENT:  // the loan is empty: no connection
          note_rejection(Rejection::NO_FREE_CONNECTION, 0, nullptr,
                         "every one of the pool's connections is lent");
          break;
        case Failed_step::POOL_NOT_READY:
          // The pool is being rebuilt, or its last start failed and waits
          // for its back-off: the login does not wait for it, nor fail
          // because of it, but is served by one connection of its own. What
          // borrow said decides; the pool's state is not read again, since a
          // rebuild may end in between.
          logger.log<Log_level::DEBUG>(
              11252,
              "LDAP connection pool is not ready, the login "
              "uses a connection of its own.");
          failed = open_own_connection();
          break;
        case Failed_step::TLS:
          failed = true;
          note_rejection(Rejection::TLS_FAILED, 0, nullptr, TLS_FAILURE_TEXT);
          break;
        default:
          failed = true;
          note_rejection(Rejection::DIRECTORY_UNREACHABLE, 0, nullptr,
                         "a new pooled connection could not be opened");
          break;
      }
    }
  } else {
    failed = open_own_connection();
  }
  if (failed)
    log_ldap_error(logger, 11797, Log_level::WARNING, 0, loan.connection());
  if (handle() == nullptr) {
    logger.log<Log_level::INFO>(11740);
    return true;
  }
  return failed;
}

bool Ldap_authentication::open_own_connection() {
  Ldap_connection_options options(config, logger);
  if (private_server) {
    // An entry of server_host fits; a longer text is never cut into
    // another server's name.
    if (copy_text(options.host, private_host.c_str())) {
      note_rejection(Rejection::OTHER, 0, nullptr,
                     "a server name is longer than dirgate keeps");
      return true;
    }
    options.omit_port_in_url = true;
  }
  // A server that already let a time limit pass during this login (the
  // pool's start on this thread included) is not waited for again.
  options.skip_unanswered_since = began;
  bool failed = !loan.open_own(options).ok();
  if (loan.holds()) logger.log<Log_level::DEBUG>(11777);
  if (failed && loan.connection() != nullptr && loan.connection()->tls_failed)
    note_rejection(Rejection::TLS_FAILED, 0, loan.connection(),
                   TLS_FAILURE_TEXT);
  else if (failed)
    note_rejection(Rejection::DIRECTORY_UNREACHABLE, 0, loan.connection(),
                   "no listed server could be connected");
  return failed;
}

bool Ldap_authentication::release_connection() {
  if (!loan.holds()) {
    logger.log<Log_level::INFO>(11741);
    return true;
  }
  loan.release();
  return false;
}

std::size_t Ldap_authentication::server_count() const {
  Ldap_connection_options options(config, logger);
  std::vector<Ldap_server_entry> entries;
  if (!read_server_entries(options, entries).ok() || entries.empty()) return 1;
  return entries.size();
}

bool Ldap_authentication::any_server_up() const {
  Ldap_connection_options options(config, logger);
  std::vector<Ldap_server_entry> entries;
  if (!read_server_entries(options, entries).ok()) return false;
  for (const Ldap_server_entry &entry : entries)
    if (!options.health.is_down(entry.url)) return true;
  return false;
}

void Ldap_authentication::note_server_failure(int ldap_rc) {
  Ldap_connection *connection = loan.connection();
  if (connection == nullptr || connection->url.empty()) return;
  process_server_health().mark_down(connection->url, is_time_out(ldap_rc),
                                    ldap_rc);
  std::string text = "LDAP server " + connection->url +
                     " failed during the login (" + ldap_err2string(ldap_rc) +
                     "); for " + std::to_string(SERVER_REST_TIME.count()) +
                     " s it is tried after the other listed servers.";
  logger.log<Log_level::WARNING>(11252, text.c_str());
}

void Ldap_authentication::note_rejection(Rejection cause, int rc,
                                         const Ldap_connection *connection,
                                         const std::string &what) {
  // A server that failed or did not answer is the cause, whichever step met
  // it; past the password the groups' failure stays the cause.
  if (is_connection_failure(rc) && cause != Rejection::GROUP_SEARCH)
    cause = Rejection::DIRECTORY_UNREACHABLE;
  rejection = cause;
  rejection_rc = rc;
  rejection_detail.clear();
  if (!what.empty()) rejection_detail = ": " + what;
  // " LDAP error: text (server: diagnostic)", or " (server)" alone.
  std::string error = ldap_error_text(rc, connection);
  if (error.starts_with(" LDAP error:")) rejection_detail += ";";
  rejection_detail += error;
}

std::string Ldap_authentication::setting_hint() const {
  if (split_hosts(server_host.c_str()).empty())
    return "; dirgate_server_host is empty";
  if (rejection == Rejection::SERVICE_ACCOUNT)
    return "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
  // The user search, and the group search but from the user's own entry,
  // run under bind_base_dn: a base the directory lacks is the setting's.
  bool under_base =
      rejection == Rejection::USER_SEARCH ||
      (rejection == Rejection::GROUP_SEARCH && !groups_from_user_entry());
  if (under_base && rejection_rc == LDAP_NO_SUCH_OBJECT)
    return "; check dirgate_bind_base_dn: the directory has no entry '" +
           bind_base_dn + "'";
  // A TLS failure's own text names dirgate_ca_path already.
  return "";
}

void log_rejected_login(Logger_server &logger, const std::string &name,
                        const std::string &client_host, Rejection cause,
                        const std::string &why) {
  statistics().reject(cause);
  logger.log<Log_level::ERROR>(15134, name.c_str(), client_host.c_str(),
                               why.c_str());
}

Login_outcome Ldap_authentication::run(Login_request &request) {
  user.name = std::move(request.name);
  user.password = std::move(request.password);
  logger.log<Log_level::INFO>(11754, user.name.c_str());
  if (request.auth_string) {
    // The text up to a zero byte is the account's string; the length logged
    // is the one the host gave.
    given_auth_string = true;
    auth_string_length = request.auth_string->size();
    auth_string =
        request.auth_string->substr(0, request.auth_string->find('\0'));
  }

  // The failure budget first: a spent one refuses the login before the
  // directory is asked.
  std::optional<Failure_budget::Attempt> spending;
  if (budget != nullptr) {
    spending.emplace(budget->begin(user.name, request.client_host,
                                   Failure_budget::Clock::now()));
    if (spending->refusal())
      return refuse_throttled(*spending->refusal(), request.client_host);
  }

  // What earlier searches found for this login, when the cache is on: a
  // name kept as having no entry is refused without asking the directory.
  take_kept_searches();
  Ldap_auth_result result =
      kept && !kept->user_found ? refuse_kept_unknown_user() : authenticate();
  // A connection failed at the connection level: its server is down, or the
  // directory went away under the pool's connections. The server is marked
  // down and the login tried again, once per listed server, so that logins
  // fail over and recover by themselves. A pooled connection may just have
  // been stale: the pool is rebuilt first (unless another login already did
  // since this one borrowed; the rebuild passes over servers that are down).
  // A call that timed out, or a fresh connection of the login's own, says
  // nothing about staleness: only another server can help then. AD-FOREST
  // walks its own server list.
  // The servers are counted only once a retry is called for, so that a
  // login that succeeds reads nothing more from the store.
  for (std::size_t tries = 0, limit = 0;; ++tries) {
    if (!result.failed || !is_connection_failure(result.ldap_rc) ||
        private_server || !loan.holds())
      break;
    if (tries == 0) limit = server_count();
    if (tries >= limit) break;
    bool pooled = loan.is_pooled();
    std::uint64_t lent_generation = loan.pool_generation();
    note_server_failure(result.ldap_rc);
    if ((is_time_out(result.ldap_rc) || !pooled) && !any_server_up()) break;
    release_connection();
    if (pooled) (void)pool->reinit(lent_generation);
    result = authenticate();
  }
  bool password_proved = !result.failed;
  Login_outcome outcome;
  if (!result.failed) {
    // The password is proved: a pooled login reads the groups now; one on a
    // connection of its own read them before its bind.
    if (!groups_result) read_groups();
    result = *groups_result;
    const std::string &account_name =
        mapped_account.empty() ? user.name : mapped_account;
    if (!result.failed && account_name.size() > request.longest_account) {
      result = auth_failure;
      note_rejection(Rejection::OTHER, 0, nullptr,
                     "the account '" + account_name + "' is " +
                         std::to_string(account_name.size()) +
                         " bytes long; a login proceeds only as an account "
                         "of at most " +
                         std::to_string(request.longest_account) + " bytes");
    } else if (!result.failed &&
               user.dn.size() > request.longest_external_user) {
      result = auth_failure;
      note_rejection(Rejection::OTHER, 0, nullptr,
                     "the user's DN '" + user.dn + "' is " +
                         std::to_string(user.dn.size()) +
                         " bytes long; a login records only a DN of at most " +
                         std::to_string(request.longest_external_user) +
                         " bytes");
    }
    if (!result.failed) {
      outcome.accepted = true;
      outcome.authenticated_as = account_name;
      outcome.external_user = user.dn;
      Statistics::add(mapped_account.empty() ? statistics().accepted
                                             : statistics().accepted_mapped);
      logger.log<Log_level::INFO>(
          15133, user.name.c_str(), request.client_host.c_str(),
          outcome.external_user.c_str(), outcome.authenticated_as.c_str());
    }
  }
  if (spending) {
    if (outcome.accepted)
      spending->succeeded(Failure_budget::Clock::now());
    else if (password_refused && rejection == Rejection::WRONG_PASSWORD)
      spending->failed(user.password.view(), Failure_budget::Clock::now());
  }
  if (!outcome.accepted) {
    log_ldap_error(logger, 11798, Log_level::INFO, result.ldap_rc,
                   loan.connection());
    std::string why = rejection_text(rejection);
    // Past the password: say that it was accepted, so that the failure is
    // not taken for a wrong password.
    if (rejection == Rejection::GROUP_SEARCH)
      why = "password accepted, then the group search failed";
    else if (rejection == Rejection::NO_LISTED_GROUP)
      why = "password accepted, then no group of the mapping list matched";
    log_rejected_login(logger, user.name, request.client_host, rejection,
                       why + rejection_detail + setting_hint());
  }
  keep_searches(password_proved);
  if (loan.holds()) release_connection();
  return outcome;
}

Login_outcome Ldap_authentication::refuse_throttled(
    const Failure_budget::Refusal &refusal, const std::string &client_host) {
  // Every refusal counts; the line is written once per name and class
  // until the class refills, so that a guesser cannot flood the log.
  statistics().reject(Rejection::THROTTLED);
  if (!refusal.first) return {};
  std::string why =
      std::string(rejection_text(Rejection::THROTTLED)) + ": the budget of " +
      (refusal.familiar_host
           ? "familiar host '" + client_host + "'"
           : "other hosts (those '" + user.name + "' has not logged in from)") +
      " is spent; no directory operation was made, and it refills in " +
      std::to_string(refusal.refills_in.count()) +
      " s (further refusals are counted, not logged, until then)";
  logger.log<Log_level::ERROR>(15134, user.name.c_str(), client_host.c_str(),
                               why.c_str());
  return {};
}

void Ldap_authentication::read_groups() {
  if (use_kept_groups()) return;
  Ldap_auth_result result;
  groups.clear();
  search_groups(result);
  groups_result = result;
}

Ldap_auth_result Ldap_authentication::read_groups_then_bind() {
  if (groups_read_as_user()) {
    // No service account: a directory may show the groups to the user
    // alone (Active Directory shows nothing to anonymous readers), so they
    // are read bound as the user, once that bind has proved the password.
    // The connection is closed after the login: no other login searches
    // bound as this user.
    Ldap_auth_result result = bind_user();
    if (result.failed) return result;
    bound_as_user = true;
    read_groups();
    return result;
  }
  // Nobody to bind as, or no password: the bind refuses without traffic,
  // and no group is read for it.
  if (!user.dn.empty() && !user.password.empty()) read_groups();
  return bind_user();
}

bool Ldap_authentication::groups_read_as_user() const {
  return root.dn.empty() && loan.holds() && !loan.is_pooled();
}

Ldap_auth_result Ldap_authentication_simple::authenticate() {
  if (acquire_connection()) return auth_failure;
  Ldap_auth_result result = search_user();
  if (result.failed) return result;
  logger.log<Log_level::DEBUG>(11796, user.dn.c_str());
  if (!loan.is_pooled()) return read_groups_then_bind();
  return bind_user();
}

Ldap_auth_result Ldap_authentication_ad::authenticate() {
  if (acquire_connection()) return auth_failure;
  std::vector<std::string> servers;
  for (std::string_view host : split_hosts(server_host.c_str()))
    servers.emplace_back(host);
  // Servers that failed lately rest: they are tried after all the others.
  // A server whose rest is over is probed by the one login that claims it
  // (the claims are held until this call returns); for the others it still
  // rests.
  Ldap_connection_options store_options(config, logger);
  std::vector<const std::string *> order;
  std::vector<const std::string *> resting;
  std::vector<Server_probe> probes;
  probes.reserve(servers.size());
  for (const std::string &server : servers) {
    std::string url = server_url(server.c_str(), store_options);
    Server_probe probe(store_options.health);
    bool rests = !url.empty() && probe.rests(url);
    if (probe.held()) probes.push_back(std::move(probe));
    if (rests && servers.size() > 1) log_resting_server(logger, url);
    (rests ? resting : order).push_back(&server);
  }
  std::size_t awake = order.size();
  // A kept answer is used on the server that found it: that one is asked
  // first (unless it rests).
  if (kept) {
    auto kept_server = std::find_if(
        order.begin(), order.end(), [&](const std::string *server) {
          return server_url(server->c_str(), store_options) == kept->server;
        });
    if (kept_server != order.end())
      std::rotate(order.begin(), kept_server, kept_server + 1);
  }
  order.insert(order.end(), resting.begin(), resting.end());
  std::size_t lacking = 0;  // servers that found no entry for the name

  Ldap_auth_result last = auth_failure;
  bool answered = false;  // a server answered the login (e.g. refused it)
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A resting server is only asked when none of the others could be.
    if (i >= awake && answered) break;
    const std::string *server = order[i];
    release_connection();
    set_private_server(server->c_str());
    if (acquire_connection()) {
      last = auth_failure;
      continue;
    }
    // A server that fails at the connection level passes the login on to
    // the next one; any other failure of the search is the login's own.
    Ldap_auth_result result = search_user();
    if (result.failed && !is_connection_failure(result.ldap_rc)) return result;
    if (!result.failed && user_absent) ++lacking;
    if (!result.failed) {
      result = read_groups_then_bind();
      if (!result.failed) return auth_success;
    }
    if (is_connection_failure(result.ldap_rc))
      note_server_failure(result.ldap_rc);
    else
      answered = true;
    last = result;
  }
  user_absent = !order.empty() && lacking == order.size();
  return last;
}

bool Ldap_authentication::groups_from_user_entry() const {
  return std::string_view(group_search_attr).starts_with(USER_ENTRY_GROUPS);
}

bool Ldap_authentication::user_search_brings_groups() const {
  // The user search runs anonymously; groups read as the user come later.
  if (!groups_from_user_entry() || groups_read_as_user()) return false;
  std::string_view attribute(group_search_attr);
  attribute.remove_prefix(USER_ENTRY_GROUPS.size());
  if (attribute.empty()) return false;
  // The filter is matched against the user's entry alone. Two forms are
  // told by the entry the user search returns: every entry matches
  // (objectClass=*), and (attr=*) matches exactly when the entry holds the
  // group attribute. Any other filter is left to the directory.
  std::string_view filter(group_search_filter);
  if (!filter.starts_with("(") || !filter.ends_with("=*)")) return false;
  std::string_view tested = filter.substr(1, filter.size() - 4);
  return same_text_any_case(tested, "objectClass") ||
         same_text_any_case(tested, attribute);
}

Ldap_auth_result Ldap_authentication::search_user() {
  user_absent = false;
  if (!user.dn.empty()) return auth_success;
  if (use_kept_user()) return auth_success;
  Ldap_auth_result result = bind_service();
  if (result.failed) return result;
  LDAP *ld = handle();
  if (ld == nullptr) return auth_failure;
  // The user's entry is searched for its DN, and for the group attribute
  // when the groups come from it (see user_search_brings_groups).
  std::string brought;
  if (user_search_brings_groups())
    brought = group_search_attr.substr(USER_ENTRY_GROUPS.size());
  Message_ptr chain;
  int rc = search_subtree_as_service(
      bind_base_dn, account.search_filter,
      brought.empty() ? nullptr : brought.c_str(), chain);
  if (!is_ldap_success(rc)) {
    log_ldap_error(logger, 11804, Log_level::DEBUG, rc);
    note_rejection(Rejection::USER_SEARCH, rc, loan.connection());
    return Ldap_auth_result{rc, true};
  }
  int count = ldap_count_entries(ld, chain.get());
  if (count <= 0) {
    user_absent = true;
    return auth_success;
  }
  if (count > 1) {
    // Two entries answer to the login name: taking the first would let any
    // entry of that name elsewhere in the tree open the account.
    logger.log<Log_level::WARNING>(
        11252,
        "LDAP user search matched more than one entry, the "
        "user is not unique.");
    note_rejection(Rejection::UNKNOWN_USER, 0, nullptr,
                   "more than one directory entry matches the login name");
    return auth_failure;
  }
  LDAPMessage *entry = ldap_first_entry(ld, chain.get());
  if (entry == nullptr) return auth_success;
  Ldap_text_ptr dn(ldap_get_dn(ld, entry));
  if (dn) user.dn = dn.get();
  if (!brought.empty()) {
    std::vector<std::string> values;
    Values_ptr found(ldap_get_values_len(ld, entry, brought.c_str()));
    int n = found ? ldap_count_values_len(found.get()) : 0;
    for (int i = 0; i < n; ++i) values.push_back(value_text(found.get()[i]));
    entry_group_values = std::move(values);
  }
  return auth_success;
}

int Ldap_authentication::search_subtree_as_service(const std::string &base,
                                                   const std::string &filter,
                                                   const char *attribute,
                                                   Message_ptr &chain) {
  bool all_attributes = attribute == nullptr || *attribute == '\0';
  char *attributes[2] = {
      all_attributes ? nullptr : const_cast<char *>(attribute), nullptr};
  logger.log<Log_level::INFO>(11757, base.c_str(), 2, filter.c_str(),
                              all_attributes ? "" : attribute);
  // No size limit of our own for this search. The handle's default of 5
  // entries would end a search that matches more with "size limit exceeded"
  // and no entries: a duplicate user must be seen as two entries, not as an
  // error, and a user in more groups than that must get all of them, or a
  // mapping list whose group comes sixth would reject a valid login. The
  // handle is bound as the service account (or anonymously), never as a
  // user but for the group search of a login without a service account on
  // its own connection: referrals are followed bound as the service
  // account, or anonymously.
  Search_identity bound{!root.dn.empty() && !bound_as_user, root.dn,
                        root.password.view()};
  int rc = search_subtree(logger, config, *loan.connection(), base.c_str(),
                          filter.c_str(), attributes, bound, chain);
  // After a failed call nothing is assumed about the handle's bind.
  if (!is_ldap_success(rc)) loan.connection()->forget_bind();
  return rc;
}

bool Ldap_authentication::get_group_search_params(std::string &base_dn,
                                                  std::string &filter,
                                                  bool &from_user_entry,
                                                  std::string &attribute) {
  attribute = group_search_attr;
  from_user_entry = groups_from_user_entry();
  if (from_user_entry) {
    logger.log<Log_level::DEBUG>(11758);
    base_dn = user.dn;
    attribute.erase(0, USER_ENTRY_GROUPS.size());
  } else {
    logger.log<Log_level::DEBUG>(13332);
    base_dn = bind_base_dn;
  }
  if (bound_as_user) {
    std::string text =
        "No service account is set: the group search runs "
        "bound as the user '" +
        user.dn + "' on the login's own connection.";
    logger.log<Log_level::INFO>(11252, text.c_str());
  } else {
    if (!root.dn.empty()) logger.log<Log_level::INFO>(13237, root.dn.c_str());
    if (bind_service().failed) return true;
  }
  if (user.dn.empty()) search_user();
  filter = fill_filter(group_search_filter, filter_values(user.name, user.dn));
  return false;
}

void Ldap_authentication::take_entry_groups(
    const std::vector<std::string> &values) {
  for (const std::string &text : values) {
    std::string name;
    // An empty name ("cn=,...") is no group, as an empty value is none in
    // the search under the base.
    if (!group_from_dn(text.c_str(), name) && !name.empty()) {
      groups.insert(name);
      logger.log<Log_level::INFO>(11763, name.c_str());
    } else {
      logger.log<Log_level::INFO>(13337);
    }
  }
}
void Ldap_authentication::search_groups(Ldap_auth_result &result) {
  result = auth_failure;
  mapped_account.clear();
  Message_ptr chain;
  bool map = false;
  do {
    if (group_search_attr.empty()) {
      logger.log<Log_level::INFO>(11742);
      result = auth_success;
      break;
    }
    if (bind_base_dn.empty() && !groups_from_user_entry() &&
        !answers_for_whole_forest(loan.connection())) {
      // An empty base names the root of the directory, which only a global
      // catalog answers searches under; any other server answers "No such
      // object", which would refuse a password the directory has just
      // accepted.
      logger.log<Log_level::DEBUG>(
          11252,
          "dirgate_bind_base_dn is empty: no group search "
          "is made, and the login proceeds as its account.");
      result = auth_success;
      break;
    }
    if (entry_group_values) {
      // The user search brought the group attribute along: the entry it
      // found is the one the group filter is matched against.
      logger.log<Log_level::DEBUG>(11758);
      logger.log<Log_level::DEBUG>(13333);
      result = auth_success;
      if (!entry_group_values->empty()) {
        take_entry_groups(*entry_group_values);
        map = true;
      } else if (same_text_any_case(group_search_filter, "(objectClass=*)")) {
        // The entry matches and holds no group attribute.
        logger.log<Log_level::WARNING>(13335);
        result = auth_failure;
      } else {
        // (attr=*) does not match an entry without attr: no group found.
        logger.log<Log_level::INFO>(11760, user.name.c_str());
      }
      break;
    }
    LDAP *ld = handle();
    if (ld == nullptr) break;
    std::string base_dn, filter, attribute;
    bool from_user_entry = false;
    if (get_group_search_params(base_dn, filter, from_user_entry, attribute))
      break;
    int rc =
        search_subtree_as_service(base_dn, filter, attribute.c_str(), chain);
    result.ldap_rc = rc;
    if (!is_ldap_success(rc)) break;
    result.failed = false;
    int count = ldap_count_entries(ld, chain.get());
    if (count <= 0) {
      logger.log<Log_level::INFO>(11760, user.name.c_str());
      break;
    }
    if (!from_user_entry) {
      logger.log<Log_level::DEBUG>(13338);
      bool bad = false;
      for (LDAPMessage *entry = ldap_first_entry(ld, chain.get());
           entry != nullptr; entry = ldap_next_entry(ld, entry)) {
        First_attribute first = first_attribute(ld, entry);
        if (!first.name) {
          logger.log<Log_level::WARNING>(13335);
          bad = true;
          break;
        }
        Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
        std::string name;
        if (values && ldap_count_values_len(values.get()) > 0)
          name = value_text(values.get()[0]);
        if (!name.empty()) {
          groups.insert(name);
          logger.log<Log_level::INFO>(11763, name.c_str());
        } else {
          logger.log<Log_level::INFO>(13336);
        }
      }
      if (bad) {
        result = auth_failure;
        break;
      }
      map = true;
    } else {
      logger.log<Log_level::DEBUG>(13333);
      if (count >= 2) {
        logger.log<Log_level::WARNING>(13334);
        result = auth_failure;
        break;
      }
      LDAPMessage *entry = ldap_first_entry(ld, chain.get());
      First_attribute first;
      if (entry != nullptr) first = first_attribute(ld, entry);
      if (!first.name) {
        logger.log<Log_level::WARNING>(13335);
        result = auth_failure;
        break;
      }
      Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
      int n = values ? ldap_count_values_len(values.get()) : 0;
      if (n <= 0) {
        logger.log<Log_level::INFO>(13336);
        break;
      }
      std::vector<std::string> texts;
      for (int i = 0; i < n; ++i) texts.push_back(value_text(values.get()[i]));
      take_entry_groups(texts);
      map = true;
    }
  } while (false);
  bool unmatched = false;
  groups_mapped = map;
  if (map) {
    std::string account_name;
    result.failed = unmatched =
        map_groups(logger, account.group_mapping, groups, account_name);
    if (!result.failed) mapped_account = account_name;
  }
  if (!result.failed) return;
  log_ldap_error(logger, 11799, Log_level::DEBUG, result.ldap_rc);
  if (unmatched) {
    std::string found;
    for (const std::string &group : groups)
      found += (found.empty() ? "" : ", ") + group;
    note_rejection(Rejection::NO_LISTED_GROUP, 0, nullptr,
                   "the user's groups are " + found);
  } else {
    note_rejection(Rejection::GROUP_SEARCH, result.ldap_rc, loan.connection());
  }
}

void Ldap_authentication::take_kept_searches() {
  if (cache == nullptr || cache_ttl <= 0) return;
  cache_key = Search_cache::key_of(user.name, auth_string);
  kept = cache->find(cache_key, Search_cache::Clock::now());
}

bool Ldap_authentication::kept_applies() {
  if (!kept) return false;
  const Ldap_connection *connection = loan.connection();
  if (connection != nullptr && connection->url == kept->server) return true;
  // Found on another server: this login searches where it is.
  kept.reset();
  return false;
}

bool Ldap_authentication::use_kept_user() {
  if (!kept_applies()) return false;
  user.dn = kept->dn;
  used_kept = true;
  std::string text = "The DN of '" + user.name + "' is '" + user.dn +
                     "', as a user search within dirgate_cache_ttl found; "
                     "no search is made.";
  logger.log<Log_level::DEBUG>(11252, text.c_str());
  return true;
}

bool Ldap_authentication::use_kept_groups() {
  if (!kept_applies()) return false;
  used_kept = true;
  groups = kept->groups;
  groups_mapped = kept->groups_found;
  mapped_account.clear();
  logger.log<Log_level::DEBUG>(
      11252,
      "The groups come from a group search within dirgate_cache_ttl; no "
      "search is made.");
  Ldap_auth_result result = auth_success;
  if (groups_mapped) {
    for (const std::string &group : groups)
      logger.log<Log_level::INFO>(11763, group.c_str());
    std::string account_name;
    result.failed =
        map_groups(logger, account.group_mapping, groups, account_name);
    if (!result.failed) {
      mapped_account = account_name;
    } else {
      std::string found;
      for (const std::string &group : groups)
        found += (found.empty() ? "" : ", ") + group;
      note_rejection(Rejection::NO_LISTED_GROUP, 0, nullptr,
                     "the user's groups are " + found);
    }
  }
  groups_result = result;
  return true;
}

Ldap_auth_result Ldap_authentication::refuse_kept_unknown_user() {
  used_kept = true;
  std::string text = "No directory entry matched the login name '" + user.name +
                     "' when it was searched for within dirgate_cache_ttl; "
                     "the login is refused.";
  logger.log<Log_level::ERROR>(11252, text.c_str());
  note_rejection(Rejection::UNKNOWN_USER, 0, nullptr,
                 "no directory entry matches the login name (a search within "
                 "dirgate_cache_ttl found none)");
  return auth_failure;
}

void Ldap_authentication::forget_kept_after_refusal(
    const Ldap_auth_result &bind) {
  if (!used_kept || !bind.failed) return;
  if (bind.ldap_rc != LDAP_INVALID_CREDENTIALS &&
      bind.ldap_rc != LDAP_NO_SUCH_OBJECT)
    return;
  cache->forget(cache_key);
  kept.reset();
}

void Ldap_authentication::keep_searches(bool password_proved) {
  if (cache == nullptr || cache_ttl <= 0) return;
  Statistics::add(used_kept ? statistics().cache_hits
                            : statistics().cache_misses);
  if (used_kept) return;
  Kept_searches answer;
  if (user_absent) {
    answer.user_found = false;
  } else {
    // Only what a login proved is kept: a password the directory accepted
    // for the DN found, and groups read in full (a mapping list that names
    // none of them is the mapping's answer, not the search's).
    const Ldap_connection *connection = loan.connection();
    bool groups_read =
        groups_result &&
        (!groups_result->failed || rejection == Rejection::NO_LISTED_GROUP);
    if (!password_proved || !groups_read || connection == nullptr ||
        user.dn.empty())
      return;
    answer.dn = user.dn;
    answer.server = connection->url;
    answer.groups_found = groups_mapped;
    answer.groups = groups;
  }
  // The time counts from the login's start, before its searches were made.
  cache->keep(cache_key, std::move(answer),
              began + std::chrono::seconds(cache_ttl), cache_generation);
}
