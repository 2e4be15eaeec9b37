// The configuration store (config.h): its instrumented lock, its fields'
// first values and writes, and the lookup of a method by its name.
#include "config.h"

#include <string.h>

#include <cstring>
#include <string>

#include "fixed_text.h"

namespace dirgate {

/* ---- LOCK_option ------------------------------------------------------ */

namespace {

constinit quarn::Lock_name option_lock_name{"ldap", "LOCK_option"};

}  // namespace

Option_lock::Option_lock()
    : Instrumented_rwlock(option_lock_name, quarn::Rwlock_form::SINGLE) {}

/* ---- the store -------------------------------------------------------- */

namespace {

template <typename Field, typename Default>
void set_initial(Field &field, Default value) {
  field = static_cast<Field>(value);
}
// Overload resolution prefers this one for text fields, because an array cannot be assigned; the
// default is ignored.
template <typename Default>
void set_initial(char (&field)[CONFIG_TEXT_SIZE], Default) {
  field[0] = '\0';
}

}  // namespace

// The store starts empty until the plug-in's start loads it: texts empty,
// numbers at their defaults.
Ldap_config::Ldap_config() NO_THREAD_SAFETY_ANALYSIS {
#define DIRGATE_INITIAL_VALUE(name, type, argument, def, min, max, comment, \
                              field, assignment)                            \
  set_initial(field, variable_defaults::number(def));
  // Has to run before the assignments below, or the table's default would replace the zero log
  // level.
  DIRGATE_VARIABLES(DIRGATE_INITIAL_VALUE)
#undef DIRGATE_INITIAL_VALUE
  auth_method = AUTH_METHOD_SIMPLE;
  // The logger is made with this level: nothing is written before the
  // store is first loaded.
  log_status = 0;
}

Ldap_config::~Ldap_config() NO_THREAD_SAFETY_ANALYSIS {
  // A plain memset on a dying object could be optimised away.
  explicit_bzero(bind_root_pwd, sizeof bind_root_pwd);
}

namespace config_detail {

bool store_text(char (&field)[CONFIG_TEXT_SIZE], const char *value) {
  char next[CONFIG_TEXT_SIZE];
  if (!copy_text(next, value).ok()) return false;
  if (std::strcmp(field, next) == 0) return false;
  std::memcpy(field, next, sizeof next);
  return true;
}

bool store_secret(char (&field)[CONFIG_TEXT_SIZE], const char *value) {
  char next[CONFIG_TEXT_SIZE] = {};
  if (!copy_text(next, value).ok()) {
    explicit_bzero(next, sizeof next);
    return false;
  }
  bool changed = std::strcmp(field, next) != 0;
  std::memcpy(field, next, sizeof next);
  explicit_bzero(next, sizeof next);
  return changed;
}

}  // namespace config_detail

namespace {

/* Whether `typed` is `name` but for the letter case of ASCII letters (the
 * locale's case rules do not apply). */
bool same_name(const char *typed, const char *name) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (; *typed != '\0' && *name != '\0'; ++typed, ++name)
    if (lower(*typed) != lower(*name)) return false;
  return *typed == *name;
}

}  // namespace

const Auth_method_name *find_auth_method(const char *name) {
  if (name == nullptr) return nullptr;
  for (const Auth_method_name &row : AUTH_METHODS)
    if (same_name(name, row.name)) return &row;
  return nullptr;
}

Status Ldap_config::set_auth_method(const char *name) {
  const Auth_method_name *found = find_auth_method(name);
  if (found == nullptr) return Status::failure(Failed_step::SETTINGS);
  Config_write_guard guard(*this);
  auth_method = found->method;
  return Status::success();
}

int Ldap_config::get_auth_method() {
  Config_write_guard guard(*this);
  return auth_method;
}

bool Ldap_config::is_server_host_set() {
  Config_write_guard guard(*this);
  // start_plugin uses this to tell a pool left unstarted for want of a host from a failed one.
  return server_host[0] != '\0';
}

bool Ldap_config::get_options_changed() {
  Config_write_guard guard(*this);
  return options_changed;
}

// A get followed by this set spans two lock periods, so a value written in between is overwritten.
void Ldap_config::set_options_changed(bool value) {
  Config_write_guard guard(*this);
  options_changed = value;
}

}  // namespace dirgate
