/* The system variables of dirgate: one table, one row per variable.
 *
 * Everything about a variable is in its row, and everything else is made
 * from the rows: the declarations the host publishes (in row order), the
 * variables' own storage, the check and update callbacks, the store's field
 * and what an assignment does to it, the load at the plug-in's start, the
 * snapshots of the store, and the tests. Adding a variable is adding a row
 * (and, for a new kind of assignment, teaching the callbacks that kind).
 *
 * Columns:
 *   name        declared name (the host publishes it as "dirgate_<name>")
 *   type        TEXT (host-managed string memory), INT, UINT or BOOL
 *   argument    whether the start-up option needs an argument
 *   default     a text (or nullptr: no value) for TEXT, a number otherwise
 *   min, max    the range the host enforces (step 1); BOOL is 0 to 1
 *   comment     the text the host shows for the variable
 *   field       the store's member (Ldap_config) that holds the value
 *   assignment  what an assignment does besides storing the value:
 *     STORE         nothing else
 *     OPTION        a real change raises options_changed: the next pooled
 *                   login rebuilds the pool
 *     CREDENTIAL    a real change bumps service_credentials_generation
 *     SECRET        CREDENTIAL, and the variable then reads "**********"
 *     METHOD        the name is checked against AUTH_METHODS (config.h) and
 *                   the store holds the method's number
 *     LOG_LEVEL     the logger takes the level at once
 *     OPEN_FILES    a value above the process's open-file limit is refused
 *     POOL_CEILING  the pool is re-created at once with the new ceiling
 *     FILTER        a text that is not a search filter (with its
 *                   placeholders filled in) is refused; otherwise STORE
 *     SERVERS       a list holding an entry dirgate cannot use (see
 *                   unusable_server_entry) is refused; otherwise OPTION
 *     CA_PATH       a path that names no readable file or folder is
 *                   refused; otherwise OPTION
 *     BUDGET        the failure budget takes the new setting, which
 *                   clears every name's budget
 * Every TEXT row: a value longer than the store's field holds (1023 bytes)
 * is refused, never cut. A refused assignment leaves the value in force and
 * writes a warning that names the variable (and the entry at fault); a
 * refused start-up value fails the plug-in's start with an error line that
 * says the same (a ca_path whose file is missing then only warns: the file
 * may appear before the first TLS connection).
 */
#ifndef DIRGATE_VARIABLES_H
#define DIRGATE_VARIABLES_H

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace dirgate {

enum class Variable_type { TEXT, INT, UINT, BOOL };
enum class Startup_argument { REQUIRED, OPTIONAL };
enum class Assignment {
  STORE,
  OPTION,
  CREDENTIAL,
  SECRET,
  METHOD,
  LOG_LEVEL,
  OPEN_FILES,
  POOL_CEILING,
  FILTER,
  SERVERS,
  CA_PATH,
  BUDGET
};

/* Whether an assignment of this kind is a connection setting: a real change
 * raises options_changed (and ends the servers' rests). */
constexpr bool is_connection_option(Assignment kind) {
  return kind == Assignment::OPTION || kind == Assignment::SERVERS ||
         kind == Assignment::CA_PATH;
}

inline constexpr const char *DEFAULT_GROUP_SEARCH_FILTER =
    "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)(member="
    "{UD})))";

// clang-format off
#define DIRGATE_VARIABLES(X)                                                   \
  /* name               type  argument  default  min  max                      \
       comment                                 field            assignment */  \
  X(server_host,        TEXT, REQUIRED, nullptr,  0,  0,                       \
       "LDAP server host/IP or DNS IP.",       server_host,         SERVERS)   \
  X(server_port,        INT,  OPTIONAL, 389,      1,  32736,                   \
       "LDAP server port",                     server_port,         OPTION)    \
  X(bind_base_dn,       TEXT, REQUIRED, "",       0,  0,                       \
       "LDAP bind base DN",                    bind_base_dn,        STORE)     \
  X(bind_root_dn,       TEXT, OPTIONAL, "",       0,  0,                       \
       "LDAP bind user DN",                    bind_root_dn,        CREDENTIAL)\
  X(bind_root_pwd,      TEXT, OPTIONAL, "",       0,  0,                       \
       "LDAP bind user password",              bind_root_pwd,       SECRET)    \
  X(user_search_attr,   TEXT, OPTIONAL, "uid",    0,  0,                       \
       "LDAP user search attribute",           user_search_attr,    STORE)     \
  X(group_search_attr,  TEXT, OPTIONAL, "cn",     0,  0,                       \
       "LDAP group search attribute",          group_search_attr,   STORE)     \
  X(ca_path,            TEXT, OPTIONAL, "",       0,  0,                       \
       "LDAP CA path",                         ca_path,             CA_PATH)   \
  X(auth_method_name,   TEXT, OPTIONAL, "SIMPLE", 0,  0,                       \
       "LDAP authentication method",           auth_method,         METHOD)    \
  X(tls,                BOOL, OPTIONAL, 0,        0,  1,                       \
       "LDAP TLS connection ON or OFF",        tls,                 OPTION)    \
  X(log_status,         INT,  OPTIONAL, 2,        1,  6,                       \
       "Log LDAP status messages",             log_status,          LOG_LEVEL) \
  X(init_pool_size,     UINT, OPTIONAL, 10,       0,  32767,                   \
       "LDAP initial pool size",               init_pool_size,      OPEN_FILES)\
  X(max_pool_size,      UINT, OPTIONAL, 1000,     0,  32767,                   \
       "LDAP maximum pool size",               max_pool_size,       POOL_CEILING)\
  X(group_search_filter, TEXT, REQUIRED, DEFAULT_GROUP_SEARCH_FILTER, 0, 0,    \
       "Group search filter like (&(objectClass=group)(member={UD}))",         \
                                               group_search_filter, FILTER)    \
  X(referral,           BOOL, OPTIONAL, 0,        0,  1,                       \
       "LDAP referral ON or OFF",              referral,            STORE)     \
  X(user_search_filter, TEXT, OPTIONAL, "",       0,  0,                       \
       "User search filter like (|(uid={UA})(mail={UN})); empty: "             \
       "(user_search_attr=<login name>)",      user_search_filter,  FILTER)    \
  X(cache_ttl,          INT,  OPTIONAL, 0,        0,  86400,                   \
       "Seconds the answers of a login's searches are kept for the next "      \
       "logins of that name; 0: not kept",     cache_ttl,           STORE)     \
  X(failure_limit,      INT,  OPTIONAL, 5,        0,  1000,                    \
       "Wrong passwords per login name and client host class within "          \
       "dirgate_failure_period before its logins are refused without asking "  \
       "the directory; 0: off",                failure_limit,       BUDGET)    \
  X(failure_period,     INT,  OPTIONAL, 300,      1,  86400,                   \
       "Seconds after its last failure until a spent failure budget refills",  \
                                               failure_period,      BUDGET)
// clang-format on

/* The variables by row, for code that is made per variable. */
enum class Variable : int {
#define DIRGATE_VARIABLE_ID(name, ...) name,
  DIRGATE_VARIABLES(DIRGATE_VARIABLE_ID)
#undef DIRGATE_VARIABLE_ID
};

namespace variable_defaults {
/* One default column serves both kinds of variable: a text for TEXT rows,
 * a number for the others. */
template <typename T>
constexpr const char *text(T) {
  return nullptr;
}
constexpr const char *text(const char *value) { return value; }
template <typename T>
constexpr long long number(T value) {
  if constexpr (std::is_arithmetic_v<T>)
    return static_cast<long long>(value);
  else
    return 0;
}
}  // namespace variable_defaults

/* A row of the table as data. */
struct Variable_row {
  const char *name;
  Variable_type type;
  Startup_argument argument;
  const char *default_text; /* TEXT rows; nullptr: no value */
  long long default_number; /* the other rows */
  long long min;
  long long max;
  const char *comment;
  const char *field; /* the store member's name */
  Assignment assignment;
};

inline constexpr Variable_row VARIABLE_ROWS[] = {
#define DIRGATE_VARIABLE_ROW(name, type, argument, def, min, max, comment, \
                             field, assignment)                            \
  {#name,                                                                  \
   Variable_type::type,                                                    \
   Startup_argument::argument,                                             \
   variable_defaults::text(def),                                           \
   variable_defaults::number(def),                                         \
   min,                                                                    \
   max,                                                                    \
   comment,                                                                \
   #field,                                                                 \
   Assignment::assignment},
    DIRGATE_VARIABLES(DIRGATE_VARIABLE_ROW)
#undef DIRGATE_VARIABLE_ROW
};

inline constexpr std::size_t VARIABLE_COUNT = std::size(VARIABLE_ROWS);

constexpr const Variable_row &row_of(Variable variable) {
  return VARIABLE_ROWS[static_cast<std::size_t>(variable)];
}

}  // namespace dirgate

#endif
