/* The configuration store of dirgate.
 *
 * Ldap_config holds everything an administrator configures: one field per
 * row of the variable table (variables.h) and the state that goes with it.
 * The running state (plugin_state.h) owns the one instance, made empty at
 * each start; the edge fills it from the variables at the start and
 * carries every later assignment into it. Everything else
 * in dirgate reads its settings from a store it is handed, never from the
 * variables and never from a process-wide instance.
 *
 * Locking: LOCK_option guards every other field. set<>() and the
 * single-field getters take it for writing around their own access;
 * readers that copy several fields at once hold a Config_read_guard while
 * they copy.
 *
 * Text fields hold at most 1023 bytes and a terminating zero; a null value
 * is stored as the empty text. A longer value is refused before it reaches
 * the store (the variables' checks and the start's load); set() would leave
 * the field as it was rather than cut one.
 */
#ifndef DIRGATE_CONFIG_H
#define DIRGATE_CONFIG_H

#include <cstdint>
#include <type_traits>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "status.h"
#include "variables.h"

namespace dirgate {

/* Method numbers. (ldap.h already defines LDAP_AUTH_SIMPLE as a bind tag, so
 * the names carry their own prefix.) */
enum Ldap_auth_method : int32_t {
  AUTH_METHOD_SIMPLE = 0,
  AUTH_METHOD_AD_FOREST = 1
};

/* A method's name, as dirgate_auth_method_name takes it (any letter case). */
struct Auth_method_name {
  const char *name;
  Ldap_auth_method method;
};

/* The methods dirgate knows, by name. */
inline constexpr Auth_method_name AUTH_METHODS[] = {
    {"SIMPLE", AUTH_METHOD_SIMPLE},
    {"AD-FOREST", AUTH_METHOD_AD_FOREST},
};

/* The row of AUTH_METHODS whose name is `name`, ASCII letter case ignored;
 * null when `name` is null or names no method. */
const Auth_method_name *find_auth_method(const char *name);

/* The store's reader-writer lock (host/instrumented_lock.h), reported to
 * the host's lock instrumentation as "LOCK_option"; without an instrument
 * only the native lock is used. One native lock (Rwlock_form::SINGLE): it
 * is taken while the host holds its own and before the pool's. */
class Option_lock : public quarn::Instrumented_rwlock {
 public:
  Option_lock();
};

inline constexpr std::size_t CONFIG_TEXT_SIZE = 1024;

/* The value of a variable as the host hands it over (and as it sits in the
 * variable's own storage): a text, an int, an unsigned int or a bool. */
template <Variable_type>
struct Host_value;
template <>
struct Host_value<Variable_type::TEXT> {
  using type = char *;
};
template <>
struct Host_value<Variable_type::INT> {
  using type = int;
};
template <>
struct Host_value<Variable_type::UINT> {
  using type = unsigned int;
};
template <>
struct Host_value<Variable_type::BOOL> {
  using type = bool;
};
template <Variable V>
using Host_value_t = typename Host_value<row_of(V).type>::type;
/* What the store takes for variable V: a text as const char *. */
template <Variable V>
using Assigned_value_t =
    std::conditional_t<row_of(V).type == Variable_type::TEXT, const char *,
                       Host_value_t<V>>;

/* The store's field of a variable: a fixed text field, a 32-bit number or a
 * bool; the method name is stored as its number. */
template <Variable_type T, Assignment A>
struct Store_field_type;
template <Assignment A>
struct Store_field_type<Variable_type::TEXT, A> {
  using type = char[CONFIG_TEXT_SIZE];
};
template <>
struct Store_field_type<Variable_type::TEXT, Assignment::METHOD> {
  using type = Ldap_auth_method;
};
template <Assignment A>
struct Store_field_type<Variable_type::INT, A> {
  using type = int32_t;
};
template <Assignment A>
struct Store_field_type<Variable_type::UINT, A> {
  using type = uint32_t;
};
template <Assignment A>
struct Store_field_type<Variable_type::BOOL, A> {
  using type = bool;
};

class Ldap_config {
 public:
  static constexpr std::size_t TEXT_SIZE = CONFIG_TEXT_SIZE;

  /* Every field at its row's default, texts empty, SIMPLE, options_changed
   * false; log_status 0 (nothing is logged) until the first start. */
  Ldap_config();
  ~Ldap_config();
  Ldap_config(const Ldap_config &) = delete;
  Ldap_config &operator=(const Ldap_config &) = delete;

  /* Mutable: a reader of a const store still takes it for reading. */
  mutable Option_lock LOCK_option;

  /* One field per variable, named by the table's field column: server_host
   * (empty: not configured), server_port, bind_base_dn, bind_root_dn,
   * bind_root_pwd (the only copy of the clear password), user_search_attr,
   * group_search_attr, ca_path, auth_method, tls, log_status, init_pool_size,
   * max_pool_size, group_search_filter, referral. */
#define DIRGATE_STORE_FIELD(name, variable_type, argument, def, min, max,      \
                            comment, field, assignment)                        \
  Store_field_type<Variable_type::variable_type, Assignment::assignment>::type \
      field GUARDED_BY(LOCK_option);
  DIRGATE_VARIABLES(DIRGATE_STORE_FIELD)
#undef DIRGATE_STORE_FIELD

  /* Set when a connection option changed since the pool last started. */
  bool options_changed GUARDED_BY(LOCK_option) = false;
  /* Bumped by every change of bind_root_dn or bind_root_pwd that stores a
   * different text. A connection bound as the service account remembers the
   * generation it bound with; a different one means the bind is stale. Read
   * under LOCK_option together with the credentials it belongs to. */
  std::uint64_t service_credentials_generation GUARDED_BY(LOCK_option) = 0;

  /* Stores an assigned value of variable V under LOCK_option (write), with
   * what the variable's assignment kind adds: a connection option raises
   * options_changed and CREDENTIAL and SECRET bump
   * service_credentials_generation, each only when the stored value really
   * changes (an assignment of the value in force must not make the next
   * login rebuild the pool, which waits for every lent connection). Returns
   * whether it changed. A text that does not fit the field (more than 1023
   * bytes; the callers refuse one before) is not stored: the field keeps
   * its text. Null stores the empty text. Not for the method name: see
   * set_auth_method. */
  template <Variable V>
  bool set(Assigned_value_t<V> value) EXCLUDES(LOCK_option);
  /* A number or bool field under LOCK_option (write). */
  template <Variable V>
  auto get() const EXCLUDES(LOCK_option);

  /* Stores the method `name` names (find_auth_method) under LOCK_option
   * (write). Fails (SETTINGS) when `name` is null or names no method; the
   * store is then left as it is. */
  Status set_auth_method(const char *name) EXCLUDES(LOCK_option);

  int get_auth_method() EXCLUDES(LOCK_option);
  bool is_server_host_set() EXCLUDES(LOCK_option);
  bool get_options_changed() EXCLUDES(LOCK_option);
  void set_options_changed(bool value) EXCLUDES(LOCK_option);
};

/* Holds LOCK_option for reading for the guard's scope. */
class SCOPED_CAPABILITY Config_read_guard {
 public:
  explicit Config_read_guard(const Ldap_config &config,
                             const char *file = __builtin_FILE(),
                             unsigned int line = __builtin_LINE())
      ACQUIRE_SHARED(config.LOCK_option)
      : lock_(config.LOCK_option) {
    lock_.read_lock(file, line);
  }
  ~Config_read_guard() RELEASE() { lock_.unlock(); }
  Config_read_guard(const Config_read_guard &) = delete;
  Config_read_guard &operator=(const Config_read_guard &) = delete;

 private:
  Option_lock &lock_;
};

/* Holds LOCK_option for writing for the guard's scope. */
class SCOPED_CAPABILITY Config_write_guard {
 public:
  explicit Config_write_guard(const Ldap_config &config,
                              const char *file = __builtin_FILE(),
                              unsigned int line = __builtin_LINE())
      ACQUIRE(config.LOCK_option)
      : lock_(config.LOCK_option) {
    lock_.write_lock(file, line);
  }
  ~Config_write_guard() RELEASE() { lock_.unlock(); }
  Config_write_guard(const Config_write_guard &) = delete;
  Config_write_guard &operator=(const Config_write_guard &) = delete;

 private:
  Option_lock &lock_;
};

/* The store's member of variable V. */
template <Variable V>
struct Store_field;
#define DIRGATE_STORE_MEMBER(name, type, argument, def, min, max, comment, \
                             field, assignment)                            \
  template <>                                                              \
  struct Store_field<Variable::name> {                                     \
    static constexpr auto member = &Ldap_config::field;                    \
  };
DIRGATE_VARIABLES(DIRGATE_STORE_MEMBER)
#undef DIRGATE_STORE_MEMBER

namespace config_detail {
/* Copies `value` into a text field; true when the stored text changed. A
 * value that does not fit changes nothing. */
bool store_text(char (&field)[CONFIG_TEXT_SIZE], const char *value);
/* The same for a password: no copy keeps a tail of an old text. */
bool store_secret(char (&field)[CONFIG_TEXT_SIZE], const char *value);
template <typename T, typename U>
bool store_number(T &field, U value) {
  T next = static_cast<T>(value);
  bool changed = field != next;
  field = next;
  return changed;
}
}  // namespace config_detail

template <Variable V>
bool Ldap_config::set(Assigned_value_t<V> value) {
  constexpr Assignment kind = row_of(V).assignment;
  static_assert(kind != Assignment::METHOD,
                "a method name is stored by set_auth_method");
  Config_write_guard guard(*this);
  auto &field = this->*Store_field<V>::member;
  bool changed;
  if constexpr (kind == Assignment::SECRET)
    changed = config_detail::store_secret(field, value);
  else if constexpr (row_of(V).type == Variable_type::TEXT)
    changed = config_detail::store_text(field, value);
  else
    changed = config_detail::store_number(field, value);
  if (!changed) return false;
  if constexpr (is_connection_option(kind)) options_changed = true;
  if constexpr (kind == Assignment::CREDENTIAL || kind == Assignment::SECRET)
    ++service_credentials_generation;
  return true;
}

template <Variable V>
auto Ldap_config::get() const {
  static_assert(row_of(V).type != Variable_type::TEXT,
                "a text is read under a Config_read_guard");
  Config_write_guard guard(*this);
  return this->*Store_field<V>::member;
}

/* The text every read of the bind_root_pwd variable shows. */
inline constexpr const char *MASKED_PASSWORD = "**********";

}  // namespace dirgate

#endif
