/* dirgate: LDAP authentication for database accounts.
 *
 * An account identified WITH dirgate logs in by proving its password to an
 * LDAP directory: the plug-in reads the clear password the client sends
 * (client side "quarn_clear_password"), finds the user's DN, binds as that
 * DN with the password, reads the user's groups and may map them to another
 * database account that the login proceeds as.
 *
 * Variables (all global, assignable at run time, "dirgate_" prefix):
 *   server_host          server(s) of the directory, separated by blanks and
 *                        tried in order: "host", "host:port", "ldap://host"
 *                        or "ldaps://host[:port]". A server that fails at
 *                        the connection level rests 30 s (tried after the
 *                        others); one that answers but fails TLS does not.
 *                        Empty: no connections are made until set.
 *   server_port          port of entries without one (389); 636 and 3269
 *                        mean ldaps, chosen per entry.
 *   bind_base_dn         base of user and group searches; empty: no group
 *                        search under it (but on a global catalog, ports
 *                        3268 and 3269, which answers for an empty base).
 *   bind_root_dn, bind_root_pwd
 *                        service account for searches (empty: anonymous);
 *                        the password variable always reads "**********".
 *   user_search_attr     attribute matched against the login name ("uid").
 *   group_search_attr    attribute read from group entries ("cn"); empty
 *                        turns the group search off; "{GA}attr" reads the
 *                        groups from attribute attr of the user's own entry.
 *   group_search_filter  filter of the group search; "{UA}" is replaced by
 *                        the login name (up to an "@"), "{UD}" by the user's
 *                        DN, both escaped.
 *   ca_path, tls         StartTLS on new connections.
 *   referral             follow referrals, only to servers server_host
 *                        names, never with the user's password
 *                        (subtree_search.h).
 *   auth_method_name     SIMPLE (pooled connections) or AD-FOREST (a private
 *                        connection to each server in turn), any case.
 *   log_status           1 nothing, 2 errors, 3 warnings, 4 information,
 *                        5 and 6 everything.
 *   init_pool_size       connections the pool opens when it starts and
 *                        keeps open however long they are idle (10); those
 *                        opened beyond it for a burst of logins are closed
 *                        once idle for 60 s (POOL_IDLE_TIME). Each holds
 *                        two open files (its own and its password
 *                        checker's), so a value above half the process's
 *                        open-file limit is refused.
 *   failure_limit, failure_period
 *                        the local budget of wrong passwords (5 within
 *                        300 s; limit 0 turns it off): per login name, each
 *                        host the name was accepted from (a familiar host)
 *                        has a budget of its own and all other hosts share
 *                        one; a spent budget refuses the name's logins from
 *                        its hosts without asking the directory until a
 *                        period after its last failure. The same wrong
 *                        password again counts once. A change clears every
 *                        budget (failure_budget.h).
 *   max_pool_size        most connections the pool holds at once, lent or
 *                        idle (1000; a start opens init_pool_size also when
 *                        that is more); 0 disables the pool: every login
 *                        opens its own connection. An assignment re-creates
 *                        the pool at once and is in force when it returns.
 *   cache_ttl            seconds the answers of a login's searches (the
 *                        user's DN and its server, the groups; or that no
 *                        entry matches) are kept for later logins of the
 *                        same name and authentication string, which then
 *                        make only the bind (0, off; up to 86400). At most
 *                        100,000 names, the least recently used dropped
 *                        first. An entry ends early when the directory
 *                        refuses its DN's bind, and every entry when a
 *                        variable that changes what the searches find is
 *                        assigned (ends_kept_searches), or at UNINSTALL.
 *
 * A text value is refused when it is given (SET, or a start-up value, which
 * then fails the start) if it is longer than the 1,023 bytes the store
 * keeps, if a filter is not one, if a server_host entry cannot be used
 * (another scheme, a path, query or user, a port outside 1 to 65535), or
 * if ca_path names no readable file or folder (at the start this only
 * warns); the value in force stays, and a warning names the entry.
 * A change of server_host, server_port, ca_path or tls re-initialises the
 * pool at the next login and ends every server's rest (assigning the value
 * in force changes nothing); other changes act on logins that start later.
 * While the pool is being rebuilt, or after a failed start until its back-off
 * (1 s doubling to 30 s) has passed, logins use connections of their own.
 *
 * Authentication string (CREATE USER ... IDENTIFIED WITH dirgate AS '...'):
 *   ''                          the user's DN is searched under bind_base_dn
 *                               with user_search_attr=<login name>;
 *   'uid=john,ou=People,...'    the DN itself, no search;
 *   '+ou=People,dc=example'     the DN is user_search_attr=<login name>
 *                               below that suffix ("+" alone: just the RDN);
 *   any of these, then '#list'  a mapping list.
 * A string holding a zero byte is refused when the account is created.
 * Mapping list: entries "group[=account]" separated by commas; a group or
 * account may be quoted ("db admins"=admin). The first entry whose group the
 * user is in chooses the account; when groups are found and none matches
 * the login is rejected. Without a list the login proceeds as the account
 * named like the user's first group (byte order). When no group is found at
 * all the login proceeds as the account itself, list or not: a mapping list
 * chooses an account, it does not restrict who can log in.
 *
 * A login is accepted only after the directory accepted a bind as the
 * user's DN with the non-empty password the client sent, as the bytes it
 * sent at their whole length. The client's packet is the password and one
 * zero byte; a packet with bytes after that zero is refused unread.
 * Passwords are never logged. A login that would proceed as an account
 * longer than the host's 96 bytes, or record a DN longer than its 511, is
 * rejected: a cut name is another account.
 *
 * The plug-in starts also while the directory cannot be reached: its pool
 * is then started by the back-off once the directory answers.
 *
 * Loadable function (CREATE FUNCTION dirgate_check RETURNS STRING SONAME
 * 'dirgate.so'): dirgate_check(login_name) reports, without the user's
 * password, what a login of that name would meet (servers, TLS, service
 * bind, DN, groups, account and the host's proxy rule); SUPER only; NULL
 * gives NULL (settings_check.h, check_function.cc).
 *
 * This file is the plug-in's edge: the declaration the host reads, the
 * start and stop, and the descriptor's functions, which read the client's
 * password packet and turn the host's login into a request for the login
 * core. The variables' callbacks are variable_checks.cc's, the status variables
 * status_table.cc's, the loadable function's entry points
 * check_function.cc's. The start makes the plug-in's one Plugin_state
 * (plugin_state.h) and the stop destroys it; the edge hands its parts to
 * the code below it. Nothing the edge calls lets an exception reach the
 * host: every function the host calls runs behind one guard
 * (edge_guard.h) that logs what it caught (error 11252, naming the
 * function) and returns the failure value the host expects.
 */
#include <dlfcn.h>
#include <ldap.h>
#include <string.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "edge_guard.h"
#include "fixed_text.h"
#include "host/auth.h"
#include "host/plugin.h"
#include "host/services.h"
#include "ldap_authentication.h"
#include "login_rejection.h"
#include "plugin_state.h"
#include "quarn_version.h"
#include "secret.h"
#include "status_table.h"
#include "test_hooks.h"
#include "variable_checks.h"

// The service pointers the host fills before init: the host's memory, which
// holds the string variables' values, and the service registry, through
// which the logger reaches the host's error log.
extern "C" {
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
QUARN_EXPORT quarn_malloc_service_t *quarn_malloc_service = nullptr;
}

namespace dirgate {

namespace {

// The running plug-in: made by the start, destroyed by the stop. Written
// only by them, which the host runs while no login, no assignment and no
// status read of the plug-in runs.
std::unique_ptr<Plugin_state> g_state;

}  // namespace

Plugin_state *running_state() { return g_state.get(); }

namespace {

/* ---- the descriptor --------------------------------------------------- */

/* Reads the clear password packet into `password`: the password's bytes
 * and one zero byte that ends it (a packet without that zero is all
 * password). Fails (CLIENT_PACKET) when the channel failed or the packet
 * held bytes after the zero that ends the password (a malformed packet);
 * either is logged and counted as the login's rejection. */
Status read_password(plugin_vio *vio, auth_info *info, Plugin_state &state,
                     Secret &password) {
  Logger_server &logger = state.logger();
  std::string name = info->user_name != nullptr ? info->user_name : "";
  std::string host = info->host_or_ip != nullptr ? info->host_or_ip : "";
  unsigned char *packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < 0) {
    log_rejected_login(logger, state.statistics(), name, host, Rejection::OTHER,
                       "no password packet came from the client");
    return Status::failure(Failed_step::CLIENT_PACKET);
  }
  info->password_used = 1;
  const char *bytes = reinterpret_cast<const char *>(packet);
  std::size_t size = packet != nullptr ? static_cast<std::size_t>(length) : 0;
  // The client sends the password and one zero byte that ends it. Anything
  // after that zero is no part of the password: binding with the bytes
  // before it would prove a password other than the one sent.
  const void *end = size != 0 ? std::memchr(bytes, '\0', size) : nullptr;
  std::size_t password_size =
      end != nullptr
          ? static_cast<std::size_t>(static_cast<const char *>(end) - bytes)
          : size;
  if (end != nullptr && password_size + 1 < size) {
    std::string text = "The password packet of the login of '" + name +
                       "' held " + std::to_string(size - password_size - 1) +
                       " bytes after the zero byte that ends the password; "
                       "the packet is malformed and the login is refused.";
    logger.log<Log_level::INFO>(11252, text.c_str());
    log_rejected_login(logger, state.statistics(), name, host,
                       Rejection::MALFORMED_REQUEST,
                       "malformed request: the password packet held " +
                           std::to_string(size - password_size - 1) +
                           " bytes after the zero byte that ends it");
    return Status::failure(Failed_step::CLIENT_PACKET);
  }
  password.assign(bytes, password_size);
  return Status::success();
}

/* The login core for the method in force; null (logged) when the method is
 * not known or memory is short. */
std::unique_ptr<Ldap_authentication> make_login(Plugin_state &state) {
  Ldap_auth_method method =
      static_cast<Ldap_auth_method>(state.config().get_auth_method());
  switch (method) {
    case AUTH_METHOD_SIMPLE:
    case AUTH_METHOD_AD_FOREST:
      return std::unique_ptr<Ldap_authentication>(
          new (std::nothrow) Ldap_authentication(
              Login_services{state.config(), state.logger(), state.records(),
                             state.statistics(), state.pool(), &state.budget(),
                             &state.search_cache()},
              method));
    default: {
      std::string text =
          "Configured LDAP method is not supported for authentication, "
          "please "
          "try correct method SIMPLE or AD-FOREST: ";
      if (const char *name = shown_auth_method_name()) text += name;
      state.logger().log<Log_level::DEBUG>(11252, text.c_str());
      return nullptr;
    }
  }
}

/* The host's login turned into a plain request for the login core, and its
 * outcome written back into the host's record. */
int authenticate(plugin_vio *vio, auth_info *info) {
  fault_point("authenticate_user");
  // The state lives from the start to the stop, the span in which the host
  // lets logins through; without it no login is made.
  Plugin_state *state = running_state();
  if (state == nullptr) return QUARN_AUTH_REJECT;
  std::unique_ptr<Ldap_authentication> login = make_login(*state);
  if (!login) return QUARN_AUTH_REJECT;
  Login_request request;
  if (!read_password(vio, info, *state, request.password).ok())
    return QUARN_AUTH_REJECT;
  if (info->user_name != nullptr) request.name = info->user_name;
  if (info->host_or_ip != nullptr) request.client_host = info->host_or_ip;
  if (info->auth_string != nullptr)
    request.auth_string.emplace(info->auth_string, info->auth_string_length);
  // The host's fields bound the names a login may end with: one that does
  // not fit is another account (or DN) once cut, so the core rejects it.
  request.longest_account = sizeof info->authenticated_as - 1;
  request.longest_external_user = sizeof info->external_user - 1;
  Login_outcome outcome = login->run(request);
  if (!outcome.accepted) return QUARN_AUTH_REJECT;
  // The core has held both names to those bounds; a copy that cuts all the
  // same is refused rather than recorded.
  if (!copy_text(info->authenticated_as, outcome.authenticated_as.c_str())
           .ok() ||
      !copy_text(info->external_user, outcome.external_user.c_str()).ok()) {
    info->authenticated_as[0] = '\0';
    info->external_user[0] = '\0';
    return QUARN_AUTH_REJECT;
  }
  return QUARN_AUTH_ACCEPT;
}

int authenticate_user(plugin_vio *vio, auth_info *info) {
  return guarded("", "authenticate_user", QUARN_AUTH_REJECT,
                 [&] { return authenticate(vio, info); });
}

/* Stores the administrator's text as it is. A text holding a zero byte is
 * refused: kept up to that byte it would name another DN or mapping list. */
int generate_authentication_string(char *outbuf, unsigned int *outbuflen,
                                   const char *inbuf, unsigned int inbuflen) {
  return guarded("", "generate_authentication_string", 1, [&] {
    if (inbuflen == 0) {
      *outbuflen = 0;
      return 0;
    }
    if (*outbuflen < inbuflen || strnlen(inbuf, inbuflen) != inbuflen) return 1;
    std::memcpy(outbuf, inbuf, inbuflen);
    *outbuflen = inbuflen;
    return 0;
  });
}

int validate_authentication_string(char *const, unsigned int) {
  return guarded("", "validate_authentication_string", 1, [] { return 0; });
}

int set_salt(const char *, unsigned int, unsigned char *,
             unsigned char *salt_len) {
  return guarded("", "set_salt", 1, [&] {
    *salt_len = 0;
    return 0;
  });
}

st_auth_descriptor dirgate_descriptor = {
    QUARN_AUTH_INTERFACE_VERSION,
    "quarn_clear_password",
    authenticate_user,
    generate_authentication_string,
    validate_authentication_string,
    set_salt,
    QUARN_AUTH_FLAG_PRIVILEGED_USER_FOR_PASSWORD_CHANGE,
    nullptr,
};

/* ---- start and stop --------------------------------------------------- */

/* Destroys the pool, then the rest of the running state. */
void stop_plugin() {
  if (Plugin_state *state = running_state()) state->drop_pool();
  g_state.reset();
}

/* libldap sets up process-wide state on first use (its global options, the
 * TLS library) and never frees it. Unloaded together with the plug-in, that
 * state would be lost (and set up again by the next installation's fresh
 * copy), so once libldap is in the process it stays: the handle is never
 * closed. The plug-in itself remains unloadable. */
void keep_ldap_library_loaded() {
  Dl_info where{};
  if (dladdr(reinterpret_cast<void *>(&ldap_initialize), &where) == 0 ||
      where.dli_fname == nullptr)
    return;
  dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

/* 0 when the plug-in runs (with a started pool, or without one until the
 * server host is set), 1 when it failed and stopped again. */
int start_plugin() {
  keep_ldap_library_loaded();
  // Made first, so that everything after it logs (the guard's line too).
  g_state = std::make_unique<Plugin_state>();
  Plugin_state &state = *g_state;
  if (load_store_from_variables(state).ok()) {
    // Once the logger has the configured level: before, it writes nothing.
    if (!state.budget().has_key())
      log_dirgate<Log_level::WARNING>(
          11252,
          "No random key could be drawn for the failure budget: every wrong "
          "password counts, also the same one again.");
    fault_point("dirgate_init");
    // Without a pool every login opens its own connection.
    if (!state.make_pool().ok()) return 0;
    if (state.pool()->init().ok()) return 0;
    if (!state.config().is_server_host_set()) {
      log_dirgate<Log_level::DEBUG>(
          11252,
          "LDAP server host is not set and plug-in has not attempted to "
          "initialize LDAP connection pool. Before authentication, please "
          "configure LDAP server host and other LDAP variables.");
      return 0;
    }
    // The directory is down or refuses the connection settings now. A
    // server that starts during a directory outage must not turn LDAP
    // logins off until the plug-in is installed again: the plug-in runs,
    // the pool has logged when it tries again, and its back-off starts it
    // once the directory answers.
    log_dirgate<Log_level::DEBUG>(
        11252,
        "LDAP server host is set but failed to create "
        "LDAP connection pool, please "
        "configure correct LDAP server host.");
    return 0;
  }
  log_dirgate<Log_level::ERROR>(
      11252,
      "Plug-in initialization has failed. Please check "
      "and configure correct LDAP "
      "options.");
  stop_plugin();
  return 1;
}

int dirgate_init(void *) {
  return guarded("", "dirgate_init", 1, start_plugin, stop_plugin);
}

int dirgate_deinit(void *) {
  return guarded(
      "", "dirgate_deinit", 0,
      [] {
        stop_plugin();
        return 0;
      },
      [] { g_state.reset(); });
}

}  // namespace

#ifdef DIRGATE_TEST_HOOKS
namespace test_hooks {
std::unique_ptr<Plugin_state> &state() { return g_state; }
Ldap_connection_pool *pool() {
  return g_state != nullptr ? g_state->pool() : nullptr;
}
Status load_store() { return load_store_from_variables(*g_state); }
void end_server_rests() {
  if (g_state != nullptr) g_state->server_health().let_rests_pass();
}
}  // namespace test_hooks
#endif

}  // namespace dirgate

QUARN_DECLARE_PLUGIN_EXPORTS(2);
st_plugin _quarn_plugin_declarations_[2] = {
    {QUARN_AUTHENTICATION_PLUGIN, &dirgate::dirgate_descriptor, "dirgate",
     "Quarn developers",
     "LDAP Authentication plug-in using Simple or AD-FOREST authentication "
     "methods",
     QUARN_LICENSE_BSD, dirgate::dirgate_init, nullptr, dirgate::dirgate_deinit,
     QUARN_PLUGIN_VERSION, dirgate::status_variables, dirgate::system_variables,
     nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};
