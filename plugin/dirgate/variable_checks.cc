// The variables' storage, declarations, checks and updates, and the load of
// the store at the plug-in's start: everything variables.h's table makes
// for the host.
#include "variable_checks.h"

#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "config.h"
#include "connection.h"
#include "edge_guard.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/sysvar.h"
#include "plugin_state.h"
#include "search.h"
#include "server_list.h"
#include "test_hooks.h"
#include "variables.h"

extern "C" quarn_malloc_service_t *quarn_malloc_service;

namespace dirgate {

// The host's memory, which holds the string variables' values (defined with
// the plug-in's declaration).

namespace {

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

/* Calls work(std::integral_constant<Variable, V>) for every row, in order. */
template <typename Work>
void for_each_variable(Work &&work) {
#define DIRGATE_EACH(name, ...) \
  work(std::integral_constant<Variable, Variable::name>{});
  DIRGATE_VARIABLES(DIRGATE_EACH)
#undef DIRGATE_EACH
}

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

/* The method `name` names; when it names none, null and the debug line
 * naming it as typed. */
const Auth_method_name *known_method(const char *name) {
  const Auth_method_name *found = find_auth_method(name);
  if (found == nullptr && name != nullptr) {
    std::string text =
        "LDAP authentication method is not supported, please try setting "
        "correct method: ";
    text += name;
    log_dirgate<Log_level::DEBUG>(11252, text.c_str());
  }
  return found;
}

Status store_method(Ldap_config &config, const char *name) {
  if (known_method(name) == nullptr)
    return Status::failure(Failed_step::SETTINGS);
  return config.set_auth_method(name);
}

void set_pool_ceiling(Plugin_state &state, unsigned int new_size);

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

/* Carries an assigned (or loaded) value into `state`, with what the
 * variable's assignment kind adds, and returns what the variable shows. */
template <Variable V>
Host_value_t<V> store_value(Plugin_state &state, Host_value_t<V> value) {
  constexpr Assignment kind = row_of(V).assignment;
  Ldap_config &config = state.config();
  if constexpr (kind == Assignment::METHOD) {
    // The check refused every name that names no method; one that comes
    // here all the same leaves the method in force (and was logged).
    static_cast<void>(store_method(config, value));
  } else if constexpr (kind == Assignment::POOL_CEILING) {
    set_pool_ceiling(state, value);
  } else if (config.set<V>(value)) {
    // The servers' failures were met with the settings of before: after a
    // fix the next login tries every server at once.
    if constexpr (is_connection_option(kind)) state.server_health().end_rests();
  }
  if constexpr (kind == Assignment::BUDGET) {
    state.budget().configure(
        static_cast<unsigned int>(
            std::max(0, config.get<Variable::failure_limit>())),
        std::chrono::seconds(config.get<Variable::failure_period>()));
  }
  if constexpr (kind == Assignment::LOG_LEVEL) state.logger().set_level(value);
  // After the store holds the new value: see Search_cache's generation.
  if constexpr (ends_kept_searches(V)) state.search_cache().clear();
  if constexpr (kind == Assignment::SECRET) {
    // The check's copy of the password has served.
    explicit_bzero(accepted_text(), Ldap_config::TEXT_SIZE);
    if (value != nullptr) return masked_password_value(value);
  }
  return value;
}

/* The update callback of every variable: the running state takes the new
 * value, then the variable shows it (the password variable its mask).
 * Without a running state the variable keeps the value as given, for the
 * next start to load (and mask). */
template <Variable V>
void update_variable(THD *, sys_var_decl *, void *target, const void *save) {
  guarded_callback("update_", row_of(V).name, [&] {
    fault_point("update", row_of(V).name);
    Host_value_t<V> value = *static_cast<const Host_value_t<V> *>(save);
    Plugin_state *state = running_state();
    *static_cast<Host_value_t<V> *>(target) =
        state != nullptr ? store_value<V>(*state, value) : value;
  });
}

/* Refuses a method name that names no method. An accepted name is handed on
 * as the new value through accepted_text(): the host makes its own copy of
 * it for the update, so the text only has to outlive this call (the
 * candidate itself may sit in this call's buffer). Every method name fits
 * it; a longer text is refused. */
int check_method_name(void *save, quarn_value *value) {
  char buffer[256];
  int length = static_cast<int>(sizeof buffer);
  const char *candidate = value->val_str(value, buffer, &length);
  if (candidate == nullptr || length < 0) return 1;
  char *accepted = accepted_text();
  if (static_cast<std::size_t>(length) >= Ldap_config::TEXT_SIZE) return 1;
  std::memmove(accepted, candidate, static_cast<std::size_t>(length));
  accepted[length] = '\0';
  if (known_method(accepted) == nullptr) return 1;
  *static_cast<const char **>(save) = accepted;
  return 0;
}

/* Refuses a value with a warning to the assigning client and in the log:
 * `why`, then what follows it. */
void warn_refused(THD *thd, const std::string &text) {
  if (thd != nullptr) push_warning_printf(thd, 1, 1231, "%s", text.c_str());
  log_dirgate<Log_level::WARNING>(11252, text.c_str());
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
    warn_refused(thd, std::string("dirgate_") + name + " " +
                          std::to_string(candidate) +
                          " needs more open files than the process's "
                          "open-file limit of " +
                          std::to_string(limit.rlim_cur) +
                          " allows; each pooled connection needs two (its "
                          "own and its password checker's).");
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
    warn_refused(thd, why + "; the value is refused.");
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

/* The host's variable types, by the table's type column. */
constexpr int HOST_TYPES[] = {
    QUARN_SYSVAR_STR,   // TEXT
    QUARN_SYSVAR_INT,   // INT
    QUARN_SYSVAR_UINT,  // UINT
    QUARN_SYSVAR_BOOL,  // BOOL
};
static_assert(std::size(HOST_TYPES) ==
              static_cast<std::size_t>(Variable_type::BOOL) + 1);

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
    HOST_TYPES[static_cast<std::size_t>(row_of(V).type)],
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

/* Checks every text variable's start-up value as an assignment would be
 * checked (see load_store_from_variables). */
Status refuse_startup_values() {
  Status status = Status::success();
  for_each_variable([&status](auto variable) {
    constexpr Variable V = decltype(variable)::value;
    if constexpr (row_of(V).type == Variable_type::TEXT &&
                  row_of(V).assignment != Assignment::METHOD) {
      std::string why = refusal_of<V>(variable_value<V>, false);
      if (!why.empty()) {
        status = Status::failure(Failed_step::SETTINGS);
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
  });
  return status;
}

/* ---- the pool's ceiling ----------------------------------------------- */

/* Re-creates the pool for a new max_pool_size and stores the new ceiling,
 * which is then in force: a rebuild that runs is waited for, and a pool
 * that cannot be started now (the directory is down) starts with the new
 * sizes once its back-off has passed. Only an exception leaves the old
 * ceiling (error 11775). The store's lock is held only around each store
 * write, never across the pool's destruction or start. */
void set_pool_ceiling(Plugin_state &state, unsigned int new_size) {
  Ldap_config &config = state.config();
  unsigned int old_size = config.get<Variable::max_pool_size>();
  Ldap_connection_pool *pool = state.pool();
  if (pool == nullptr) {
    log_dirgate<Log_level::INFO>(11748);
    config.set<Variable::max_pool_size>(new_size);
    return;
  }
  if (old_size == 0 && new_size == 0) {
    log_dirgate<Log_level::INFO>(11751);
    return;
  }
  // When an exception cuts the re-creation short, the store keeps the old
  // ceiling.
  struct Keep_old_unless_done {
    Ldap_config &config;
    unsigned int old_size;
    bool done = false;
    ~Keep_old_unless_done() {
      if (done) return;
      config.set<Variable::max_pool_size>(old_size);
      log_dirgate<Log_level::ERROR>(11775);
    }
  } keep_old{config, old_size};
  log_dirgate<Log_level::INFO>(old_size == 0   ? 11749
                               : new_size == 0 ? 11750
                                               : 11752);
  pool->rebuild_with(
      [&config, new_size] { config.set<Variable::max_pool_size>(new_size); },
      new_size != 0);
  keep_old.done = true;
}

}  // namespace

sys_var_decl *system_variables[] = {
#define DIRGATE_DECLARATION(name, ...) &declaration<Variable::name>,
    DIRGATE_VARIABLES(DIRGATE_DECLARATION)
#undef DIRGATE_DECLARATION
        nullptr};

Status load_store_from_variables(Plugin_state &state) {
  state.logger().set_level(variable_value<Variable::log_status>);
  if (Status refused = refuse_startup_values(); !refused.ok()) return refused;
  for_each_variable([&state](auto variable) {
    constexpr Variable V = decltype(variable)::value;
    constexpr Assignment kind = row_of(V).assignment;
    if constexpr (kind == Assignment::POOL_CEILING)
      state.config().set<V>(variable_value<V>);  // no pool runs yet
    else if constexpr (kind != Assignment::METHOD)
      variable_value<V> = store_value<V>(state, variable_value<V>);
  });
  return store_method(state.config(),
                      variable_value<Variable::auth_method_name>);
}

const char *shown_auth_method_name() {
  return variable_value<Variable::auth_method_name>;
}

}  // namespace dirgate
