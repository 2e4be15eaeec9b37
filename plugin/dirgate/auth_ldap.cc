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
 * gives NULL (settings_check.h, and the end of this file).
 *
 * This file is the plug-in's edge: the declaration the host reads, the
 * start and stop, the descriptor's functions and the variables' callbacks.
 * It alone names the process-wide instances (the configuration store, the
 * logger, the pool) and hands them to the code below it. Nothing it calls
 * lets an exception reach the host: every function the host calls runs
 * behind one guard that logs what it caught (error 11252, naming the
 * function) and returns the failure value the host expects.
 */
#include <dlfcn.h>
#include <ldap.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "config.h"
#include "connection.h"
#include "failure_budget.h"
#include "fixed_text.h"
#include "host/account_service.h"
#include "host/auth.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/status.h"
#include "host/sysvar.h"
#include "host/udf.h"
#include "ldap_authentication.h"
#include "log_server.h"
#include "login_rejection.h"
#include "pool.h"
#include "quarn_version.h"
#include "search.h"
#include "search_cache.h"
#include "secret.h"
#include "server_discovery.h"
#include "settings_check.h"
#include "statistics.h"
#include "test_hooks.h"
#include "variables.h"

// The service pointers the host fills before init: the host's memory, which
// holds the string variables' values, and the service registry, through
// which the logger reaches the host's error log.
extern "C" {
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
QUARN_EXPORT quarn_malloc_service_t *quarn_malloc_service = nullptr;
}

namespace {

/* ---- the process-wide instances --------------------------------------- */

// The configuration store: constructed when the library loads, filled at
// every start, kept until unload.
Ldap_config g_ldap_config;
// The pool: made by the start, destroyed and deleted by the stop.
// Written only by the start and the stop, which run while no login does.
std::unique_ptr<Ldap_connection_pool> g_pool;
// The failure budget: made by the start (its digest key with it), deleted
// by the stop (which wipes the key); logins run only in between.
std::unique_ptr<Failure_budget> g_budget;
// The logger: made by the start, deleted by the stop; null outside that
// span, when this file logs nothing. Every part that logs is handed it.
Logger_server *g_logger_server = nullptr;
// The kept answers of the logins' searches: constructed when the library
// loads, emptied by every assignment that changes what the searches would
// find, and by the start and the stop.
Search_cache g_search_cache;

/* Logs through g_logger_server when it exists, as logged from the caller's
 * place. */
template <Log_level kind, typename... Args>
void log_dirgate(Log_message message, Args... args) {
  if (Logger_server *logger = g_logger_server)
    logger->log<kind>(message, args...);
}

/* ---- the guard -------------------------------------------------------- */

/* Writes what a guard caught: error 11252 "<function>: <what>", as logged
 * from `where`, the guard's call. Builds the text without allocating, so
 * that an exhausted memory still leaves the line. */
void log_caught(const char *prefix, const char *name, const char *what,
                const Log_place &where) noexcept {
  char text[512];
  std::snprintf(text, sizeof text, "%s%s: caught %s; the call fails.", prefix,
                name, what);
  log_dirgate<Log_level::ERROR>(Log_message(11252, where),
                                static_cast<const char *>(text));
}

/* Runs `work` and returns its result. An exception is logged as caught in
 * function `prefix``name` (at the place of the guard's call), `after` then
 * runs (itself guarded), and the function returns `failure`: nothing unwinds
 * into the host. */
template <typename Result, typename Work, typename After>
Result guarded(const char *prefix, const char *name, Result failure,
               Work &&work, After &&after,
               Log_place where = Log_place::current()) noexcept {
  const char *caught = nullptr;
  char what[256];
  try {
    return work();
  } catch (const std::exception &e) {
    std::snprintf(what, sizeof what, "an exception (%s)", e.what());
    caught = what;
  } catch (...) {
    caught = "an exception that is no std::exception";
  }
  log_caught(prefix, name, caught, where);
  try {
    after();
  } catch (...) {
    log_caught(prefix, name, "a second exception while cleaning up", where);
  }
  return failure;
}

template <typename Result, typename Work>
Result guarded(const char *prefix, const char *name, Result failure,
               Work &&work, Log_place where = Log_place::current()) noexcept {
  return guarded(
      prefix, name, failure, std::forward<Work>(work), [] {}, where);
}

template <typename Work>
void guarded_callback(const char *prefix, const char *name, Work &&work,
                      Log_place where = Log_place::current()) noexcept {
  guarded(
      prefix, name, 0,
      [&] {
        work();
        return 0;
      },
      [] {}, where);
}

/* ---- the variables ---------------------------------------------------- */

/* Each variable's own storage. The host writes the default (or the start-up
 * option) here before init and every accepted assignment through the update
 * callbacks below; string values are host memory. */
template <Variable V>
constexpr Host_value_t<V> initial_value() {
  if constexpr (row_of(V).type == Variable_type::TEXT)
    return nullptr;
  else
    return static_cast<Host_value_t<V>>(row_of(V).default_number);
}
template <Variable V>
Host_value_t<V> variable_value = initial_value<V>();

/* Replaces a host-allocated password in a variable by the masked text, so
 * that no read of the variable shows the password. The clear bytes are wiped
 * before the memory goes back to the host. Without the memory service the
 * host's copy can be neither freed nor replaced; the variable is then left
 * without a value rather than showing the password. */
char *masked_password_value(char *clear) {
  quarn_malloc_service_t *memory = quarn_malloc_service;
  if (clear != nullptr) explicit_bzero(clear, std::strlen(clear));
  if (memory == nullptr) return nullptr;
  if (clear != nullptr) memory->free(clear);
  return memory->strdup(0, MASKED_PASSWORD, QUARN_MY_WME);
}

/* The store's set_auth_method, with the debug line naming a method name
 * that is not known, as typed. Returns true on failure. */
bool set_auth_method(const char *name, bool check_only) {
  if (!g_ldap_config.set_auth_method(name, check_only)) return false;
  if (name != nullptr) {
    std::string text =
        "LDAP authentication method is not supported, please try setting "
        "correct method: ";
    text += name;
    log_dirgate<Log_level::DEBUG>(11252, text.c_str());
  }
  return true;
}

void set_pool_ceiling(unsigned int new_size);

/* Whether an assignment of variable V ends every kept search answer: it
 * does unless V changes nothing of what the searches find or where they
 * ask (the log level, the pool's sizes). Assigning cache_ttl, whatever its
 * value, empties the cache too. A new variable ends the answers unless it
 * is listed here. */
constexpr bool ends_kept_searches(Variable variable) {
  switch (variable) {
    case Variable::log_status:
    case Variable::init_pool_size:
    case Variable::max_pool_size:
      return false;
    default:
      return true;
  }
}

/* The per-thread copy through which a check hands an accepted text on to
 * the update (the host copies it in between). A plain array: a per-thread
 * object with a destructor would keep the library from being unloaded while
 * the thread lives. */
char *accepted_text() {
  thread_local char accepted[Ldap_config::TEXT_SIZE];
  return accepted;
}

/* Carries an assigned (or loaded) value into the store, with what the
 * variable's assignment kind adds, and returns what the variable shows. */
template <Variable V>
Host_value_t<V> store_value(Host_value_t<V> value) {
  constexpr Assignment kind = row_of(V).assignment;
  if constexpr (kind == Assignment::METHOD) {
    set_auth_method(value, false);
  } else if constexpr (kind == Assignment::POOL_CEILING) {
    set_pool_ceiling(value);
  } else if (g_ldap_config.set<V>(value)) {
    // The servers' failures were met with the settings of before: after a
    // fix the next login tries every server at once.
    if constexpr (is_connection_option(kind)) end_server_rests();
  }
  if constexpr (kind == Assignment::BUDGET) {
    if (Failure_budget *budget = g_budget.get())
      budget->configure(
          static_cast<unsigned int>(
              std::max(0, g_ldap_config.get<Variable::failure_limit>())),
          std::chrono::seconds(g_ldap_config.get<Variable::failure_period>()));
  }
  if constexpr (kind == Assignment::LOG_LEVEL) {
    if (Logger_server *logger = g_logger_server) logger->set_level(value);
  }
  // After the store holds the new value: see Search_cache's generation.
  if constexpr (ends_kept_searches(V)) g_search_cache.clear();
  if constexpr (kind == Assignment::SECRET) {
    // The check's copy of the password has served.
    explicit_bzero(accepted_text(), Ldap_config::TEXT_SIZE);
    if (value != nullptr) return masked_password_value(value);
  }
  return value;
}

/* The update callback of every variable: the store takes the new value,
 * then the variable shows it (the password variable its mask). */
template <Variable V>
void update_variable(THD *, sys_var_decl *, void *target, const void *save) {
  guarded_callback("update_", row_of(V).name, [&] {
    fault_point("update", row_of(V).name);
    Host_value_t<V> value = *static_cast<const Host_value_t<V> *>(save);
    *static_cast<Host_value_t<V> *>(target) = store_value<V>(value);
  });
}

/* Refuses a method name that names no method. An accepted name is handed on
 * as the new value; the host makes its own copy of it for the update, so the
 * text only has to outlive this call, which a per-thread copy does (the
 * candidate itself may sit in this call's buffer). The copy is a plain array:
 * a per-thread object with a destructor would keep the library from being
 * unloaded while the thread lives. Every method name fits it; a longer text
 * is refused. */
int check_method_name(void *save, quarn_value *value) {
  char buffer[256];
  int length = static_cast<int>(sizeof buffer);
  const char *candidate = value->val_str(value, buffer, &length);
  if (candidate == nullptr || length < 0) return 1;
  thread_local char accepted[Ldap_config::TEXT_SIZE];
  if (static_cast<std::size_t>(length) >= sizeof accepted) return 1;
  std::memcpy(accepted, candidate, static_cast<std::size_t>(length));
  accepted[length] = '\0';
  if (set_auth_method(accepted, true)) return 1;
  *static_cast<const char **>(save) = accepted;
  return 0;
}

/* Refuses a pool size the process could not open: every pooled connection
 * holds two open files (its socket and its password checker's), so a value
 * above half the process's open-file limit can only fail, after opening as
 * many connections as the limit allows, at the next start of the pool or at
 * the logins that fill it. */
int check_open_files(THD *thd, const char *name, void *save,
                     quarn_value *value) {
  long long candidate = 0;
  if (value->val_int(value, &candidate) != 0 || candidate < 0) return 1;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      2 * static_cast<unsigned long long>(candidate) > limit.rlim_cur) {
    std::string text = std::string("dirgate_") + name + " " +
                       std::to_string(candidate) +
                       " needs more open files than the process's open-file "
                       "limit of " +
                       std::to_string(limit.rlim_cur) +
                       " allows; each pooled connection needs two (its own "
                       "and its password checker's).";
    if (thd != nullptr) push_warning_printf(thd, 1, 1231, "%s", text.c_str());
    log_dirgate<Log_level::WARNING>(11252, text.c_str());
    return 1;
  }
  *static_cast<unsigned int *>(save) = static_cast<unsigned int>(candidate);
  return 0;
}

/* Why a text of `length` bytes for variable `name` cannot be kept, or empty
 * when the store holds it whole. */
std::string too_long(const char *name, std::size_t length) {
  if (length < Ldap_config::TEXT_SIZE) return "";
  return std::string("dirgate_") + name + " is " + std::to_string(length) +
         " bytes long; dirgate keeps at most " +
         std::to_string(Ldap_config::TEXT_SIZE - 1) + " bytes of it";
}

/* Why the text value `text` (null: no value) of variable V cannot be kept,
 * or empty when it can: a text longer than the store keeps, a filter that
 * is not one, a server entry dirgate cannot use, a CA path that names
 * nothing readable (only when `check_ca_path`). The reason names the
 * variable (and the entry at fault); a password is never shown, nor any
 * text in full. */
template <Variable V>
std::string refusal_of(const char *text, bool check_ca_path = true) {
  constexpr Assignment kind = row_of(V).assignment;
  if (text == nullptr) return "";
  std::size_t length = std::strlen(text);
  std::string why = too_long(row_of(V).name, length);
  if (!why.empty() || length == 0) return why;
  const std::string name = std::string("dirgate_") + row_of(V).name;
  const std::string shown = std::string(text).substr(0, 200);
  if constexpr (kind == Assignment::FILTER) {
    if (!check_search_filter(text).ok())
      return name + " '" + shown + "' is not a search filter";
  } else if constexpr (kind == Assignment::SERVERS) {
    for (std::string_view entry : split_hosts(text)) {
      why = unusable_server_entry(entry);
      if (!why.empty())
        return name + " entry '" + std::string(entry.substr(0, 200)) + "' " +
               std::move(why);
    }
  } else if constexpr (kind == Assignment::CA_PATH) {
    struct stat info;
    bool folder = stat(text, &info) == 0 && S_ISDIR(info.st_mode);
    if (check_ca_path && access(text, folder ? R_OK | X_OK : R_OK) != 0) {
      std::string error = std::generic_category().message(errno);
      return name + " '" + shown + "' names no readable CA file or folder (" +
             error + ")";
    }
  }
  return "";
}

/* Refuses a text that refusal_of finds fault with, with a warning to the
 * assigning client and in the log; the value in force stays. An accepted
 * text is handed on through accepted_text(), as a method name is (the
 * candidate itself lives only until this call returns). */
template <Variable V>
int check_text(THD *thd, void *save, quarn_value *value) {
  char *accepted = accepted_text();
  int length = static_cast<int>(Ldap_config::TEXT_SIZE);
  const char *candidate = value->val_str(value, accepted, &length);
  if (candidate == nullptr) {  // NULL: no value
    *static_cast<const char **>(save) = nullptr;
    return 0;
  }
  std::string why;
  if (length < 0) {
    why = std::string("dirgate_") + row_of(V).name + " could not be read";
  } else {
    why = too_long(row_of(V).name, static_cast<std::size_t>(length));
    if (why.empty()) {
      std::memmove(accepted, candidate, static_cast<std::size_t>(length));
      accepted[length] = '\0';
      why = refusal_of<V>(accepted);
    }
  }
  if (!why.empty()) {
    explicit_bzero(accepted, Ldap_config::TEXT_SIZE);
    std::string message = why + "; the value is refused.";
    if (thd != nullptr)
      push_warning_printf(thd, 1, 1231, "%s", message.c_str());
    log_dirgate<Log_level::WARNING>(11252, message.c_str());
    return 1;
  }
  *static_cast<const char **>(save) = accepted;
  return 0;
}

template <Variable V>
int check_variable(THD *thd, sys_var_decl *, void *save, quarn_value *value) {
  return guarded("check_", row_of(V).name, 1, [&] {
    fault_point("check", row_of(V).name);
    if constexpr (row_of(V).assignment == Assignment::METHOD)
      return check_method_name(save, value);
    else if constexpr (row_of(V).type == Variable_type::TEXT)
      return check_text<V>(thd, save, value);
    else
      return check_open_files(thd, row_of(V).name, save, value);
  });
}

template <Variable V>
constexpr sysvar_check_fn check_of() {
  constexpr Assignment kind = row_of(V).assignment;
  if constexpr (kind == Assignment::METHOD || kind == Assignment::OPEN_FILES ||
                row_of(V).type == Variable_type::TEXT)
    return check_variable<V>;
  else
    return nullptr;
}

constexpr int host_type_of(Variable_type type) {
  switch (type) {
    case Variable_type::TEXT:
      return QUARN_SYSVAR_STR;
    case Variable_type::INT:
      return QUARN_SYSVAR_INT;
    case Variable_type::UINT:
      return QUARN_SYSVAR_UINT;
    case Variable_type::BOOL:
      break;
  }
  return QUARN_SYSVAR_BOOL;
}

constexpr int flags_of(const Variable_row &row) {
  int flags = row.argument == Startup_argument::REQUIRED
                  ? QUARN_SYSVAR_RQCMDARG
                  : QUARN_SYSVAR_OPCMDARG;
  if (row.type == Variable_type::TEXT) flags |= QUARN_SYSVAR_MEMALLOC;
  return flags;
}

/* The declaration the host publishes for variable V. */
template <Variable V>
sys_var_decl declaration = {
    host_type_of(row_of(V).type),
    flags_of(row_of(V)),
    row_of(V).name,
    row_of(V).comment,
    check_of<V>(),
    update_variable<V>,
    &variable_value<V>,
    row_of(V).default_text,
    row_of(V).default_number,
    row_of(V).min,
    row_of(V).max,
    row_of(V).type == Variable_type::TEXT ? 0 : 1,
};

sys_var_decl *system_variables[] = {
#define DIRGATE_DECLARATION(name, ...) &declaration<Variable::name>,
    DIRGATE_VARIABLES(DIRGATE_DECLARATION)
#undef DIRGATE_DECLARATION
        nullptr};

/* Checks every text variable as an assignment would be checked: a start-up
 * value that could not be assigned writes an error line naming it, and
 * fails the start. A ca_path that names nothing readable only warns: the
 * file may appear before the first TLS connection, and no other CA is
 * trusted meanwhile. Returns true when a value is refused. */
bool refuse_startup_values() {
  bool refused = false;
  auto check = [&refused](auto variable) {
    constexpr Variable V = decltype(variable)::value;
    if constexpr (row_of(V).type == Variable_type::TEXT &&
                  row_of(V).assignment != Assignment::METHOD) {
      std::string why = refusal_of<V>(variable_value<V>, false);
      if (!why.empty()) {
        refused = true;
        why +=
            "; the start-up value is refused and the plug-in does not "
            "start.";
        log_dirgate<Log_level::ERROR>(11252, why.c_str());
      } else if constexpr (row_of(V).assignment == Assignment::CA_PATH) {
        std::string missing = refusal_of<V>(variable_value<V>);
        if (!missing.empty()) {
          missing += "; TLS connections fail until it does.";
          log_dirgate<Log_level::WARNING>(11252, missing.c_str());
        }
      }
    }
  };
#define DIRGATE_CHECK(name, ...) \
  check(std::integral_constant<Variable, Variable::name>{});
  DIRGATE_VARIABLES(DIRGATE_CHECK)
#undef DIRGATE_CHECK
  return refused;
}

/* Fills the store from the variables, as assignments would, and masks the
 * password variable, also when it holds the empty default. The start-up
 * values are checked first (refuse_startup_values), once the logger has
 * their level, and the method comes last, so that an unknown name is
 * logged. Returns true on failure: a value is refused, or the method name
 * is missing or unknown; the store is then left as it was. Runs while no
 * other thread uses the store. */
bool load_store_from_variables() {
  if (Logger_server *logger = g_logger_server)
    logger->set_level(variable_value<Variable::log_status>);
  if (refuse_startup_values()) return true;
  auto load = [](auto variable) {
    constexpr Variable V = decltype(variable)::value;
    constexpr Assignment kind = row_of(V).assignment;
    if constexpr (kind == Assignment::POOL_CEILING)
      g_ldap_config.set<V>(variable_value<V>);  // no pool runs yet
    else if constexpr (kind != Assignment::METHOD)
      variable_value<V> = store_value<V>(variable_value<V>);
  };
#define DIRGATE_LOAD(name, ...) \
  load(std::integral_constant<Variable, Variable::name>{});
  DIRGATE_VARIABLES(DIRGATE_LOAD)
#undef DIRGATE_LOAD
  return set_auth_method(variable_value<Variable::auth_method_name>, false);
}

/* ---- the pool's ceiling ----------------------------------------------- */

/* Re-creates the pool for a new max_pool_size and stores the new ceiling,
 * which is then in force: a rebuild that runs is waited for, and a pool
 * that cannot be started now (the directory is down) starts with the new
 * sizes once its back-off has passed. Only an exception leaves the old
 * ceiling (error 11775). The store's lock is held only around each store
 * write, never across the pool's destruction or start. */
void set_pool_ceiling(unsigned int new_size) {
  unsigned int old_size = g_ldap_config.get<Variable::max_pool_size>();
  Ldap_connection_pool *pool = g_pool.get();
  if (pool == nullptr) {
    log_dirgate<Log_level::INFO>(11748);
    g_ldap_config.set<Variable::max_pool_size>(new_size);
    return;
  }
  if (old_size == 0 && new_size == 0) {
    log_dirgate<Log_level::INFO>(11751);
    return;
  }
  // When an exception cuts the re-creation short, the store keeps the old
  // ceiling.
  struct Keep_old_unless_done {
    unsigned int old_size;
    bool done = false;
    ~Keep_old_unless_done() {
      if (done) return;
      g_ldap_config.set<Variable::max_pool_size>(old_size);
      log_dirgate<Log_level::ERROR>(11775);
    }
  } keep_old{old_size};
  log_dirgate<Log_level::INFO>(old_size == 0   ? 11749
                               : new_size == 0 ? 11750
                                               : 11752);
  pool->rebuild_with(
      [new_size] { g_ldap_config.set<Variable::max_pool_size>(new_size); },
      new_size != 0);
  keep_old.done = true;
}

/* ---- the descriptor --------------------------------------------------- */

/* Reads the clear password packet into `password`: the password's bytes
 * and one zero byte that ends it (a packet without that zero is all
 * password). Returns true when the channel failed or the packet held bytes
 * after the zero that ends the password (a malformed packet, logged). */
bool read_password(plugin_vio *vio, auth_info *info, Logger_server &logger,
                   Secret &password) {
  std::string name = info->user_name != nullptr ? info->user_name : "";
  std::string host = info->host_or_ip != nullptr ? info->host_or_ip : "";
  unsigned char *packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < 0) {
    log_rejected_login(logger, statistics(), name, host, Rejection::OTHER,
                       "no password packet came from the client");
    return true;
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
    log_rejected_login(logger, statistics(), name, host,
                       Rejection::MALFORMED_REQUEST,
                       "malformed request: the password packet held " +
                           std::to_string(size - password_size - 1) +
                           " bytes after the zero byte that ends it");
    return true;
  }
  password.assign(bytes, password_size);
  return false;
}

/* The login core for the method in force; null (logged) when the method is
 * not known or memory is short. */
std::unique_ptr<Ldap_authentication> make_login(Logger_server &logger) {
  Ldap_auth_method method =
      static_cast<Ldap_auth_method>(g_ldap_config.get_auth_method());
  switch (method) {
    case AUTH_METHOD_SIMPLE:
    case AUTH_METHOD_AD_FOREST:
      return std::unique_ptr<Ldap_authentication>(
          new (std::nothrow) Ldap_authentication(
              Login_services{g_ldap_config, logger, statistics(), g_pool.get(),
                             g_budget.get(), &g_search_cache},
              method));
    default: {
      std::string text =
          "Configured LDAP method is not supported for authentication, "
          "please "
          "try correct method SIMPLE or AD-FOREST: ";
      if (const char *name = variable_value<Variable::auth_method_name>)
        text += name;
      log_dirgate<Log_level::DEBUG>(11252, text.c_str());
      return nullptr;
    }
  }
}

/* The host's login turned into a plain request for the login core, and its
 * outcome written back into the host's record. */
int authenticate(plugin_vio *vio, auth_info *info) {
  fault_point("authenticate_user");
  // The logger lives from the start to the stop, the span in which the host
  // lets logins through; without it no login is made.
  Logger_server *logger = g_logger_server;
  if (logger == nullptr) return 0;
  std::unique_ptr<Ldap_authentication> login = make_login(*logger);
  if (!login) return 0;
  Login_request request;
  if (read_password(vio, info, *logger, request.password)) return 0;
  if (info->user_name != nullptr) request.name = info->user_name;
  if (info->host_or_ip != nullptr) request.client_host = info->host_or_ip;
  if (info->auth_string != nullptr)
    request.auth_string.emplace(info->auth_string, info->auth_string_length);
  // The host's fields bound the names a login may end with: one that does
  // not fit is another account (or DN) once cut, so the core rejects it.
  request.longest_account = sizeof info->authenticated_as - 1;
  request.longest_external_user = sizeof info->external_user - 1;
  Login_outcome outcome = login->run(request);
  if (!outcome.accepted) return 0;
  // The core has held both names to those bounds; a copy that cuts all the
  // same is refused rather than recorded.
  if (copy_text(info->authenticated_as, outcome.authenticated_as.c_str()) ||
      copy_text(info->external_user, outcome.external_user.c_str())) {
    info->authenticated_as[0] = '\0';
    info->external_user[0] = '\0';
    return 0;
  }
  return -1;
}

int authenticate_user(plugin_vio *vio, auth_info *info) {
  return guarded("", "authenticate_user", 0,
                 [&] { return authenticate(vio, info); });
}

int generate_authentication_string(char *outbuf, unsigned int *outbuflen,
                                   const char *inbuf, unsigned int inbuflen) {
  return guarded("", "generate_authentication_string", 1, [&] {
    if (inbuflen == 0) {
      *outbuflen = 0;
      return 0;
    }
    if (*outbuflen < inbuflen) return 1;
    std::size_t text_length = strnlen(inbuf, inbuflen);
    std::memcpy(outbuf, inbuf, text_length);
    std::memset(outbuf + text_length, 0, inbuflen - text_length);
    *outbuflen = static_cast<unsigned int>(text_length);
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

/* ---- the status variables ------------------------------------------- */

/* Each is read when SHOW STATUS runs: the counters (statistics.h) with an
 * atomic load, the pool's figures from the pool, the servers' standing from
 * the health record. Before the start and after the stop the pool's
 * figures read 0 and the servers' text is empty. */

using Reading = long long (*)();

template <Reading read>
int show_number(THD *, status_var_decl *shown, char *buffer) {
  return guarded("status_", shown->name, 1, [&] {
    long long value = read();
    std::memcpy(buffer, &value, sizeof value);
    shown->type = QUARN_STATUS_LONGLONG;
    shown->value = buffer;
    return 0;
  });
}

template <Statistics::Counter Statistics::*counter>
long long counted() {
  return Statistics::read(statistics().*counter);
}

template <Rejection cause>
long long rejected() {
  return Statistics::read(
      statistics().rejected[static_cast<std::size_t>(cause)]);
}

long long idle_connections() {
  return g_pool != nullptr ? static_cast<long long>(g_pool->get_idle_count())
                           : 0;
}

long long lent_connections() {
  if (g_pool == nullptr) return 0;
  long long lent = g_pool->get_live_count() - idle_connections();
  return lent > 0 ? lent : 0;
}

long long cache_entries() {
  return static_cast<long long>(g_search_cache.size());
}

long long throttled_names() {
  return g_budget != nullptr ? static_cast<long long>(g_budget->throttled_names(
                                   Failure_budget::Clock::now()))
                             : 0;
}

long long seconds_until_pool_start() {
  return g_pool != nullptr ? g_pool->seconds_until_restart() : 0;
}

int show_servers(THD *, status_var_decl *shown, char *buffer) {
  return guarded("status_", shown->name, 1, [&] {
    std::string text;
    if (Logger_server *logger = g_logger_server)
      text = describe_servers(Ldap_connection_options(g_ldap_config, *logger));
    std::snprintf(buffer, QUARN_STATUS_BUFFER_SIZE, "%s", text.c_str());
    shown->type = QUARN_STATUS_TEXT;
    shown->value = buffer;
    return 0;
  });
}

template <Reading read>
status_var_decl number(const char *name) {
  return {name, reinterpret_cast<void *>(&show_number<read>),
          QUARN_STATUS_FUNC};
}

status_var_decl status_variables[] = {
    number<counted<&Statistics::accepted>>("dirgate_logins_accepted"),
    number<counted<&Statistics::accepted_mapped>>(
        "dirgate_logins_accepted_mapped"),
    number<rejected<Rejection::WRONG_PASSWORD>>(
        "dirgate_logins_rejected_wrong_password"),
    number<rejected<Rejection::UNKNOWN_USER>>(
        "dirgate_logins_rejected_unknown_user"),
    number<rejected<Rejection::DIRECTORY_UNREACHABLE>>(
        "dirgate_logins_rejected_directory_unreachable"),
    number<rejected<Rejection::SERVICE_ACCOUNT>>(
        "dirgate_logins_rejected_service_account"),
    number<rejected<Rejection::USER_SEARCH>>(
        "dirgate_logins_rejected_user_search"),
    number<rejected<Rejection::GROUP_SEARCH>>(
        "dirgate_logins_rejected_group_search"),
    number<rejected<Rejection::NO_LISTED_GROUP>>(
        "dirgate_logins_rejected_no_listed_group"),
    number<rejected<Rejection::NO_FREE_CONNECTION>>(
        "dirgate_logins_rejected_no_free_connection"),
    number<rejected<Rejection::MALFORMED_REQUEST>>(
        "dirgate_logins_rejected_malformed_request"),
    number<rejected<Rejection::TLS_FAILED>>(
        "dirgate_logins_rejected_tls_failed"),
    number<rejected<Rejection::THROTTLED>>("dirgate_logins_rejected_throttled"),
    number<rejected<Rejection::OTHER>>("dirgate_logins_rejected_other"),
    number<idle_connections>("dirgate_pool_connections_idle"),
    number<lent_connections>("dirgate_pool_connections_lent"),
    number<counted<&Statistics::pool_connections_retired>>(
        "dirgate_pool_connections_retired"),
    number<counted<&Statistics::private_connections_opened>>(
        "dirgate_private_connections_opened"),
    number<counted<&Statistics::pool_starts>>("dirgate_pool_starts"),
    number<counted<&Statistics::pool_failed_starts>>(
        "dirgate_pool_failed_starts"),
    number<seconds_until_pool_start>("dirgate_pool_next_start_in"),
    number<counted<&Statistics::service_binds_skipped>>(
        "dirgate_service_binds_skipped"),
    number<counted<&Statistics::cache_hits>>("dirgate_cache_hits"),
    number<counted<&Statistics::cache_misses>>("dirgate_cache_misses"),
    number<cache_entries>("dirgate_cache_entries"),
    number<throttled_names>("dirgate_throttled_names"),
    {"dirgate_servers", reinterpret_cast<void *>(&show_servers),
     QUARN_STATUS_FUNC},
    {nullptr, nullptr, 0}};

/* ---- start and stop --------------------------------------------------- */

void delete_logger() {
  stop_discovery_refresh();  // its thread logs to the logger
  delete g_logger_server;
  g_logger_server = nullptr;
}

/* Destroys and deletes the pool, then the failure budget and the logger. */
void stop_plugin() {
  if (std::unique_ptr<Ldap_connection_pool> pool = std::move(g_pool))
    pool->destroy();
  g_search_cache.clear();
  g_budget.reset();
  delete_logger();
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

std::unique_ptr<Ldap_connection_pool> make_pool(Logger_server &logger) {
  if (fault_point("pool allocation")) return nullptr;
  return std::unique_ptr<Ldap_connection_pool>(
      new (std::nothrow) Ldap_connection_pool(g_ldap_config, logger));
}

/* 0 when the plug-in runs (with a started pool, or without one until the
 * server host is set), 1 when it failed and stopped again. */
int start_plugin() {
  keep_ldap_library_loaded();
  statistics().reset();
  if (g_logger_server == nullptr)
    g_logger_server =
        new Logger_server(g_ldap_config.get<Variable::log_status>());
  start_discovery_refresh(*g_logger_server);
  // Before the variables are loaded, which configure it.
  if (g_budget == nullptr) g_budget = std::make_unique<Failure_budget>();
  if (!g_budget->has_key())
    log_dirgate<Log_level::WARNING>(
        11252,
        "No random key could be drawn for the failure budget: every wrong "
        "password counts, also the same one again.");
  auth_method_map.emplace("SIMPLE", AUTH_METHOD_SIMPLE);
  auth_method_map.emplace("AD-FOREST", AUTH_METHOD_AD_FOREST);
  if (!load_store_from_variables()) {
    fault_point("dirgate_init");
    if (g_pool == nullptr) g_pool = make_pool(*g_logger_server);
    if (g_pool == nullptr) return 0;
    if (!g_pool->init()) return 0;
    if (!g_ldap_config.is_server_host_set()) {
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
      delete_logger);
}

}  // namespace

#ifdef DIRGATE_TEST_HOOKS
namespace test_hooks {
Ldap_config &store() { return g_ldap_config; }
Ldap_connection_pool *pool() { return g_pool.get(); }
Logger_server *&logger() { return g_logger_server; }
bool load_store() { return load_store_from_variables(); }
}  // namespace test_hooks
#endif

QUARN_DECLARE_PLUGIN_EXPORTS(2);
st_plugin _quarn_plugin_declarations_[2] = {
    {QUARN_AUTHENTICATION_PLUGIN, &dirgate_descriptor, "dirgate",
     "Quarn developers",
     "LDAP Authentication plug-in using Simple or AD-FOREST authentication "
     "methods",
     QUARN_LICENSE_BSD, dirgate_init, nullptr, dirgate_deinit,
     QUARN_PLUGIN_VERSION, status_variables, system_variables, nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};

/* ---- dirgate_check(login_name) ----------------------------------------
 *
 * CREATE FUNCTION dirgate_check RETURNS STRING SONAME 'dirgate.so';
 * SELECT dirgate_check('john');
 *
 * Runs what a login of that name would run but the user's bind and returns
 * the report of settings_check.h, one line per step. Needs the SUPER
 * privilege (refused at the call's start otherwise), one string argument,
 * and the plug-in installed. A NULL name gives NULL; an empty name, a
 * one-line report that there is nothing to check. */

namespace {

/* The longest report declared to the host (a user in very many groups may
 * make a longer one, which is returned whole). */
constexpr unsigned long CHECK_MAX_LENGTH = 65535;

/* What the host's accounts service says of `name`, and a question for its
 * proxy rule; without the service the account reads as unknown and the
 * rule's answer says so. */
class Host_accounts {
 public:
  Host_accounts() {
    if (plugin_registry_service == nullptr) return;
    registry_ = plugin_registry_service->acquire();
    service_handle handle = nullptr;
    if (registry_ != nullptr &&
        registry_->acquire(QUARN_SERVICE_ACCOUNTS, &handle) == 0)
      service_ = static_cast<quarn_accounts_service *>(handle);
  }
  ~Host_accounts() {
    if (service_ != nullptr) registry_->release(service_);
    if (registry_ != nullptr) plugin_registry_service->release(registry_);
  }
  Host_accounts(const Host_accounts &) = delete;
  Host_accounts &operator=(const Host_accounts &) = delete;

  Checked_account find(const std::string &name) const {
    Checked_account account;
    if (service_ == nullptr) {
      account.unknown_because = "the host's accounts service is not available";
      return account;
    }
    char plugin[256];
    // The host keeps at most 4096 bytes, and the zero after them.
    std::string auth_string(4097, '\0');
    std::size_t length = 0;
    int rc = service_->lookup(name.c_str(), plugin, sizeof plugin,
                              auth_string.data(), auth_string.size(), &length);
    if (rc == QUARN_ACCOUNTS_NO_SUCH_ACCOUNT) return account;
    if (rc != QUARN_ACCOUNTS_OK) {
      account.unknown_because = "the host's accounts service could not answer";
      return account;
    }
    account.exists = true;
    account.plugin = plugin;
    account.auth_string.assign(auth_string.data(), length);
    return account;
  }

  std::string may_proceed_as(const std::string &login,
                             const std::string &target) const {
    if (service_ == nullptr)
      return "the host's accounts service is not available";
    switch (service_->may_proceed_as(login.c_str(), target.c_str())) {
      case QUARN_ACCOUNTS_OK:
        return "";
      case QUARN_ACCOUNTS_NO_SUCH_ACCOUNT:
        return "account '" + target + "' does not exist";
      case QUARN_ACCOUNTS_NO_PROXY_GRANT:
        return "'" + login + "' holds no GRANT PROXY ON '" + target + "' TO '" +
               login + "'";
      default:
        return "the host's accounts service could not answer";
    }
  }

 private:
  registry_service *registry_ = nullptr;
  quarn_accounts_service *service_ = nullptr;
};

bool caller_has_super() {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return false;
  const security_context *context = thd_security_context(thd);
  return context != nullptr && (context->global_access & QUARN_SUPER_ACL) != 0;
}

void check_message(char *message, const char *text) {
  std::snprintf(message, QUARN_UDF_MESSAGE_SIZE, "DIRGATE_CHECK: Error: %s",
                text);
}

}  // namespace

extern "C" {

QUARN_EXPORT bool dirgate_check_init(udf_init *initid, udf_args *args,
                                     char *message) {
  return guarded("", "dirgate_check_init", true, [&] {
    if (!caller_has_super()) {
      check_message(message, "the SUPER privilege is required");
      return true;
    }
    if (args->arg_count != 1 || args->arg_type[0] != QUARN_STRING_RESULT) {
      check_message(message, "one string argument is required: the login name");
      return true;
    }
    if (g_logger_server == nullptr) {
      check_message(message, "the dirgate plug-in is not installed");
      return true;
    }
    initid->maybe_null = true;
    initid->max_length = CHECK_MAX_LENGTH;
    initid->const_item = false;
    // The report of the current row; freed by dirgate_check_deinit.
    initid->ptr = reinterpret_cast<char *>(new std::string());
    return false;
  });
}

QUARN_EXPORT char *dirgate_check(udf_init *initid, udf_args *args, char *,
                                 unsigned long *length, unsigned char *is_null,
                                 unsigned char *error) {
  return guarded(
      "", "dirgate_check", static_cast<char *>(nullptr),
      [&]() -> char * {
        auto *report = reinterpret_cast<std::string *>(initid->ptr);
        if (args->args[0] == nullptr) {
          *is_null = 1;
          return nullptr;
        }
        std::string name(args->args[0], args->lengths[0]);
        Logger_server *logger = g_logger_server;
        if (name.empty()) {
          *report = "login name: empty; nothing to check";
        } else if (name.find('\0') != std::string::npos) {
          *report = "login name: holds a zero byte; nothing to check";
        } else if (logger == nullptr) {
          *report = "dirgate is not installed";
        } else {
          Host_accounts accounts;
          *report =
              check_settings(g_ldap_config, *logger, name, accounts.find(name),
                             [&](const std::string &target) {
                               return accounts.may_proceed_as(name, target);
                             });
        }
        // One line per step; the last one needs no line end.
        if (!report->empty() && report->back() == '\n') report->pop_back();
        *length = report->size();
        return report->data();
      },
      [&] { *error = 1; });
}

QUARN_EXPORT void dirgate_check_deinit(udf_init *initid) {
  guarded_callback("", "dirgate_check_deinit", [&] {
    delete reinterpret_cast<std::string *>(initid->ptr);
    initid->ptr = nullptr;
  });
}

}  // extern "C"
