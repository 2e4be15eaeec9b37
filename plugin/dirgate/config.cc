#include "config.h"

#include <sys/resource.h>

#include <cctype>
#include <cstring>
#include <string>

#include "fixed_text.h"
#include "host/connection.h"
#include "log_server.h"

std::map<std::string, Ldap_auth_method> auth_method_map;

/* ---- LOCK_option ------------------------------------------------------ */

namespace {

psi_key lock_option_key = 0;

/* Registers the store's lock once with the host's instrumentation. */
void register_option_lock() {
  static bool registered = false;
  if (registered || psi_rwlock_service == nullptr) return;
  static psi_lock_info info[] = {{&lock_option_key, "LOCK_option", 0, ""}};
  psi_rwlock_service->register_rwlock("ldap", info, 1);
  registered = true;
}

}  // namespace

Option_lock::Option_lock() {
  pthread_rwlock_init(&native_, nullptr);
  register_option_lock();
  if (psi_rwlock_service != nullptr)
    psi_ = psi_rwlock_service->init_rwlock(lock_option_key, &native_);
}

Option_lock::~Option_lock() {
  if (psi_ != nullptr && psi_rwlock_service != nullptr)
    psi_rwlock_service->destroy_rwlock(psi_);
  psi_ = nullptr;
  pthread_rwlock_destroy(&native_);
}

void Option_lock::read_lock(const char *file, unsigned int line) {
  if (psi_ == nullptr) {
    pthread_rwlock_rdlock(&native_);
    return;
  }
  psi_locker *locker = psi_rwlock_service->start_rwlock_rdwait(
      psi_, PSI_RWLOCK_READLOCK, file, line);
  int rc = pthread_rwlock_rdlock(&native_);
  if (locker != nullptr) psi_rwlock_service->end_rwlock_rdwait(locker, rc);
}

void Option_lock::write_lock(const char *file, unsigned int line) {
  if (psi_ == nullptr) {
    pthread_rwlock_wrlock(&native_);
    return;
  }
  psi_locker *locker = psi_rwlock_service->start_rwlock_wrwait(
      psi_, PSI_RWLOCK_WRITELOCK, file, line);
  int rc = pthread_rwlock_wrlock(&native_);
  if (locker != nullptr) psi_rwlock_service->end_rwlock_wrwait(locker, rc);
}

void Option_lock::unlock() {
  if (psi_ != nullptr) psi_rwlock_service->unlock_rwlock(psi_);
  pthread_rwlock_unlock(&native_);
}

/* ---- the store -------------------------------------------------------- */

Ldap_config g_ldap_config;

Ldap_config::Ldap_config() {
  server_host[0] = group_search_filter[0] = bind_base_dn[0] = bind_root_dn[0] =
      '\0';
  bind_root_pwd[0] = user_search_attr[0] = group_search_attr[0] = ca_path[0] =
      '\0';
}

#define WRITE_GUARD Config_write_guard guard(*this, __FILE__, __LINE__)

namespace {

/* Copies a connection option's text into its field; true when the stored
 * text changed. */
template <std::size_t N>
bool store_option_text(char (&field)[N], const char *value) {
  char next[N];
  copy_text(next, value);
  if (std::strcmp(field, next) == 0) return false;
  std::memcpy(field, next, N);
  return true;
}

/* The same for a password: neither copy keeps a tail of the old text. */
template <std::size_t N>
bool store_secret_text(char (&field)[N], const char *value) {
  char next[N] = {};
  copy_text(next, value);
  bool changed = std::strcmp(field, next) != 0;
  std::memcpy(field, next, N);
  explicit_bzero(next, N);
  return changed;
}

}  // namespace

// The connection options raise options_changed only when their value really
// changes: an assignment of the value in force must not make the next login
// rebuild the pool (which waits for every lent connection).
void Ldap_config::set_server_host(const char *value) {
  WRITE_GUARD;
  if (store_option_text(server_host, value)) options_changed = true;
}

void Ldap_config::set_server_port(int value) {
  WRITE_GUARD;
  if (server_port != value) options_changed = true;
  server_port = value;
}

void Ldap_config::set_bind_base_dn(const char *value) {
  WRITE_GUARD;
  copy_text(bind_base_dn, value);
}

void Ldap_config::set_bind_root_dn(const char *value) {
  WRITE_GUARD;
  if (store_option_text(bind_root_dn, value)) ++service_credentials_generation;
}

void Ldap_config::set_bind_root_pwd(const char *value) {
  WRITE_GUARD;
  if (store_secret_text(bind_root_pwd, value))
    ++service_credentials_generation;
}

void Ldap_config::set_user_search_attr(const char *value) {
  WRITE_GUARD;
  copy_text(user_search_attr, value);
}

void Ldap_config::set_group_search_attr(const char *value) {
  WRITE_GUARD;
  copy_text(group_search_attr, value);
}

void Ldap_config::set_group_search_filter(const char *value) {
  WRITE_GUARD;
  copy_text(group_search_filter, value);
}

void Ldap_config::set_ca_path(const char *value) {
  WRITE_GUARD;
  if (store_option_text(ca_path, value)) options_changed = true;
}

void Ldap_config::set_tls(bool value) {
  WRITE_GUARD;
  if (tls != value) options_changed = true;
  tls = value;
}

void Ldap_config::set_referral(bool value) {
  WRITE_GUARD;
  referral = value;
}

void Ldap_config::set_log_status(int value) {
  {
    WRITE_GUARD;
    log_status = value;
  }
  if (Logger_server *logger = g_logger_server) logger->set_level(value);
}

void Ldap_config::set_init_pool_size(unsigned int value) {
  WRITE_GUARD;
  init_pool_size = value;
}

bool Ldap_config::set_auth_method(const char *name, bool check_only) {
  if (name == nullptr) return false;
  std::string upper(name);
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = auth_method_map.find(upper);
  if (found == auth_method_map.end()) {
    std::string text =
        "LDAP authentication method is not supported, please try setting "
        "correct method: ";
    text += name;
    log_dirgate<LOG_DEBUG>(11252, text.c_str());
    return false;
  }
  if (!check_only) auth_method = found->second;
  return true;
}

int Ldap_config::get_auth_method() {
  WRITE_GUARD;
  return auth_method;
}

bool Ldap_config::is_server_host_set() {
  WRITE_GUARD;
  return server_host[0] != '\0';
}

bool Ldap_config::get_options_changed() {
  WRITE_GUARD;
  return options_changed;
}

void Ldap_config::set_options_changed(bool value) {
  WRITE_GUARD;
  options_changed = value;
}

unsigned int Ldap_config::max_pool_size_value() {
  WRITE_GUARD;
  return max_pool_size;
}

void Ldap_config::store_max_pool_size(unsigned int value) {
  WRITE_GUARD;
  max_pool_size = value;
}

#undef WRITE_GUARD

/* ---- the system variables -------------------------------------------- */

namespace {

constexpr const char *DEFAULT_GROUP_SEARCH_FILTER =
    "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)(member="
    "{UD})))";

// The variables' own storage. The host writes the default (or the start-up
// option) here before init and every accepted assignment through the update
// callbacks below; string values are host memory.
char *opt_server_host = nullptr;
int opt_server_port = 389;
char *opt_bind_base_dn = nullptr;
char *opt_bind_root_dn = nullptr;
char *opt_bind_root_pwd = nullptr;
char *opt_user_search_attr = nullptr;
char *opt_group_search_attr = nullptr;
char *opt_ca_path = nullptr;
char *opt_auth_method_name = nullptr;
bool opt_tls = false;
int opt_log_status = 2;
unsigned int opt_init_pool_size = 10;
unsigned int opt_max_pool_size = 1000;
char *opt_group_search_filter = nullptr;
bool opt_referral = false;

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

const char *string_of(const void *save) {
  return *static_cast<char *const *>(save);
}

void store_string(void *var_ptr, const void *save) {
  *static_cast<char **>(var_ptr) = *static_cast<char *const *>(save);
}

template <typename T>
void store_value(void *var_ptr, const void *save) {
  *static_cast<T *>(var_ptr) = *static_cast<const T *>(save);
}

void update_server_host(THD *, sys_var_decl *, void *var_ptr,
                        const void *save) {
  g_ldap_config.set_server_host(string_of(save));
  store_string(var_ptr, save);
}

void update_server_port(THD *, sys_var_decl *, void *var_ptr,
                        const void *save) {
  g_ldap_config.set_server_port(*static_cast<const int *>(save));
  store_value<int>(var_ptr, save);
}

void update_bind_base_dn(THD *, sys_var_decl *, void *var_ptr,
                         const void *save) {
  g_ldap_config.set_bind_base_dn(string_of(save));
  store_string(var_ptr, save);
}

void update_bind_root_dn(THD *, sys_var_decl *, void *var_ptr,
                         const void *save) {
  g_ldap_config.set_bind_root_dn(string_of(save));
  store_string(var_ptr, save);
}

void update_bind_root_pwd(THD *, sys_var_decl *, void *var_ptr,
                          const void *save) {
  char *value = *static_cast<char *const *>(save);
  g_ldap_config.set_bind_root_pwd(value);
  *static_cast<char **>(var_ptr) =
      value != nullptr ? masked_password_value(value) : nullptr;
}

void update_user_search_attr(THD *, sys_var_decl *, void *var_ptr,
                             const void *save) {
  g_ldap_config.set_user_search_attr(string_of(save));
  store_string(var_ptr, save);
}

void update_group_search_attr(THD *, sys_var_decl *, void *var_ptr,
                              const void *save) {
  g_ldap_config.set_group_search_attr(string_of(save));
  store_string(var_ptr, save);
}

void update_ca_path(THD *, sys_var_decl *, void *var_ptr, const void *save) {
  g_ldap_config.set_ca_path(string_of(save));
  store_string(var_ptr, save);
}

/* Refuses a method name that names no method. An accepted name is handed on
 * as the new value; the host makes its own copy of it for the update, so the
 * text only has to outlive this call, which a per-thread copy does (the
 * candidate itself may sit in this call's buffer). The copy is a plain array:
 * a per-thread object with a destructor would keep the library from being
 * unloaded while the thread lives. Every method name fits it; a longer text
 * is refused. */
int check_auth_method_name(THD *, sys_var_decl *, void *save,
                           quarn_value *value) {
  char buffer[256];
  int length = static_cast<int>(sizeof buffer);
  const char *candidate = value->val_str(value, buffer, &length);
  if (candidate == nullptr || length < 0) return 1;
  thread_local char accepted[Ldap_config::TEXT_SIZE];
  if (static_cast<std::size_t>(length) >= sizeof accepted) return 1;
  std::memcpy(accepted, candidate, static_cast<std::size_t>(length));
  accepted[length] = '\0';
  if (!g_ldap_config.set_auth_method(accepted, true)) return 1;
  *static_cast<const char **>(save) = accepted;
  return 0;
}

void update_auth_method_name(THD *, sys_var_decl *, void *var_ptr,
                             const void *save) {
  {
    Config_write_guard guard(g_ldap_config, __FILE__, __LINE__);
    g_ldap_config.set_auth_method(string_of(save), false);
  }
  store_string(var_ptr, save);
}

void update_tls(THD *, sys_var_decl *, void *var_ptr, const void *save) {
  g_ldap_config.set_tls(*static_cast<const bool *>(save));
  store_value<bool>(var_ptr, save);
}

void update_log_status(THD *, sys_var_decl *, void *var_ptr, const void *save) {
  g_ldap_config.set_log_status(*static_cast<const int *>(save));
  store_value<int>(var_ptr, save);
}

/* Refuses an init_pool_size the process could not open: every pooled
 * connection holds one open file (its socket), so a value above the
 * process's open-file limit can only fail, after opening as many connections
 * as the limit allows, at the next start of the pool. */
int check_init_pool_size(THD *thd, sys_var_decl *, void *save,
                         quarn_value *value) {
  long long candidate = 0;
  if (value->val_int(value, &candidate) != 0 || candidate < 0) return 1;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<unsigned long long>(candidate) > limit.rlim_cur) {
    std::string text = "dirgate_init_pool_size " + std::to_string(candidate) +
                       " is above the process's open-file limit of " +
                       std::to_string(limit.rlim_cur) +
                       "; each pooled connection needs one open file.";
    if (thd != nullptr) push_warning_printf(thd, 1, 1231, "%s", text.c_str());
    log_dirgate<LOG_WARNING>(11252, text.c_str());
    return 1;
  }
  *static_cast<unsigned int *>(save) = static_cast<unsigned int>(candidate);
  return 0;
}

void update_init_pool_size(THD *, sys_var_decl *, void *var_ptr,
                           const void *save) {
  g_ldap_config.set_init_pool_size(*static_cast<const unsigned int *>(save));
  store_value<unsigned int>(var_ptr, save);
}

void update_max_pool_size(THD *, sys_var_decl *, void *var_ptr,
                          const void *save) {
  set_max_pool_size(*static_cast<const unsigned int *>(save));
  store_value<unsigned int>(var_ptr, save);
}

void update_group_search_filter(THD *, sys_var_decl *, void *var_ptr,
                                const void *save) {
  g_ldap_config.set_group_search_filter(string_of(save));
  store_string(var_ptr, save);
}

void update_referral(THD *, sys_var_decl *, void *var_ptr, const void *save) {
  g_ldap_config.set_referral(*static_cast<const bool *>(save));
  store_value<bool>(var_ptr, save);
}

constexpr int STR_REQUIRED = QUARN_SYSVAR_MEMALLOC | QUARN_SYSVAR_RQCMDARG;
constexpr int STR_OPTIONAL = QUARN_SYSVAR_MEMALLOC | QUARN_SYSVAR_OPCMDARG;
constexpr int NUM_OPTIONAL = QUARN_SYSVAR_OPCMDARG;

sys_var_decl var_server_host = {QUARN_SYSVAR_STR,
                                STR_REQUIRED,
                                "server_host",
                                "LDAP server host/IP or DNS IP.",
                                nullptr,
                                update_server_host,
                                &opt_server_host,
                                nullptr,
                                0,
                                0,
                                0,
                                0};
sys_var_decl var_server_port = {QUARN_SYSVAR_INT,
                                NUM_OPTIONAL,
                                "server_port",
                                "LDAP server port",
                                nullptr,
                                update_server_port,
                                &opt_server_port,
                                nullptr,
                                389,
                                1,
                                32736,
                                1};
sys_var_decl var_bind_base_dn = {QUARN_SYSVAR_STR,
                                 STR_REQUIRED,
                                 "bind_base_dn",
                                 "LDAP bind base DN",
                                 nullptr,
                                 update_bind_base_dn,
                                 &opt_bind_base_dn,
                                 "",
                                 0,
                                 0,
                                 0,
                                 0};
sys_var_decl var_bind_root_dn = {QUARN_SYSVAR_STR,
                                 STR_OPTIONAL,
                                 "bind_root_dn",
                                 "LDAP bind user DN",
                                 nullptr,
                                 update_bind_root_dn,
                                 &opt_bind_root_dn,
                                 "",
                                 0,
                                 0,
                                 0,
                                 0};
sys_var_decl var_bind_root_pwd = {QUARN_SYSVAR_STR,
                                  STR_OPTIONAL,
                                  "bind_root_pwd",
                                  "LDAP bind user password",
                                  nullptr,
                                  update_bind_root_pwd,
                                  &opt_bind_root_pwd,
                                  "",
                                  0,
                                  0,
                                  0,
                                  0};
sys_var_decl var_user_search_attr = {QUARN_SYSVAR_STR,
                                     STR_OPTIONAL,
                                     "user_search_attr",
                                     "LDAP user search attribute",
                                     nullptr,
                                     update_user_search_attr,
                                     &opt_user_search_attr,
                                     "uid",
                                     0,
                                     0,
                                     0,
                                     0};
sys_var_decl var_group_search_attr = {QUARN_SYSVAR_STR,
                                      STR_OPTIONAL,
                                      "group_search_attr",
                                      "LDAP group search attribute",
                                      nullptr,
                                      update_group_search_attr,
                                      &opt_group_search_attr,
                                      "cn",
                                      0,
                                      0,
                                      0,
                                      0};
sys_var_decl var_ca_path = {QUARN_SYSVAR_STR,
                            STR_OPTIONAL,
                            "ca_path",
                            "LDAP CA path",
                            nullptr,
                            update_ca_path,
                            &opt_ca_path,
                            "",
                            0,
                            0,
                            0,
                            0};
sys_var_decl var_auth_method_name = {QUARN_SYSVAR_STR,
                                     STR_OPTIONAL,
                                     "auth_method_name",
                                     "LDAP authentication method",
                                     check_auth_method_name,
                                     update_auth_method_name,
                                     &opt_auth_method_name,
                                     "SIMPLE",
                                     0,
                                     0,
                                     0,
                                     0};
sys_var_decl var_tls = {QUARN_SYSVAR_BOOL,
                        NUM_OPTIONAL,
                        "tls",
                        "LDAP TLS connection ON or OFF",
                        nullptr,
                        update_tls,
                        &opt_tls,
                        nullptr,
                        0,
                        0,
                        1,
                        1};
sys_var_decl var_log_status = {QUARN_SYSVAR_INT,
                               NUM_OPTIONAL,
                               "log_status",
                               "Log LDAP status messages",
                               nullptr,
                               update_log_status,
                               &opt_log_status,
                               nullptr,
                               2,
                               1,
                               6,
                               1};
sys_var_decl var_init_pool_size = {QUARN_SYSVAR_UINT,
                                   NUM_OPTIONAL,
                                   "init_pool_size",
                                   "LDAP initial pool size",
                                   check_init_pool_size,
                                   update_init_pool_size,
                                   &opt_init_pool_size,
                                   nullptr,
                                   10,
                                   0,
                                   32767,
                                   1};
sys_var_decl var_max_pool_size = {QUARN_SYSVAR_UINT,
                                  NUM_OPTIONAL,
                                  "max_pool_size",
                                  "LDAP maximum pool size",
                                  nullptr,
                                  update_max_pool_size,
                                  &opt_max_pool_size,
                                  nullptr,
                                  1000,
                                  0,
                                  32767,
                                  1};
sys_var_decl var_group_search_filter = {
    QUARN_SYSVAR_STR,
    STR_REQUIRED,
    "group_search_filter",
    "Group search filter like (&(objectClass=group)(member={UD}))",
    nullptr,
    update_group_search_filter,
    &opt_group_search_filter,
    DEFAULT_GROUP_SEARCH_FILTER,
    0,
    0,
    0,
    0};
sys_var_decl var_referral = {QUARN_SYSVAR_BOOL,
                             NUM_OPTIONAL,
                             "referral",
                             "LDAP referral ON or OFF",
                             nullptr,
                             update_referral,
                             &opt_referral,
                             nullptr,
                             0,
                             0,
                             1,
                             1};

}  // namespace

sys_var_decl *dirgate_system_variables[] = {
    &var_server_host,       &var_server_port,
    &var_bind_base_dn,      &var_bind_root_dn,
    &var_bind_root_pwd,     &var_user_search_attr,
    &var_group_search_attr, &var_ca_path,
    &var_auth_method_name,  &var_tls,
    &var_log_status,        &var_init_pool_size,
    &var_max_pool_size,     &var_group_search_filter,
    &var_referral,          nullptr};

bool Ldap_config::load_from_variables() {
  struct Text_field {
    char (*field)[TEXT_SIZE];
    char *const *variable;
  };
  const Text_field texts[] = {
      {&server_host, &opt_server_host},
      {&group_search_filter, &opt_group_search_filter},
      {&bind_base_dn, &opt_bind_base_dn},
      {&bind_root_dn, &opt_bind_root_dn},
      {&user_search_attr, &opt_user_search_attr},
      {&group_search_attr, &opt_group_search_attr},
      {&ca_path, &opt_ca_path},
  };
  // A variable without a value empties its field, so that nothing of an
  // earlier start survives a re-installation.
  std::string old_root_dn = bind_root_dn;
  bool password_changed = store_secret_text(bind_root_pwd, opt_bind_root_pwd);
  for (const Text_field &text : texts) copy_text(*text.field, *text.variable);
  if (password_changed || old_root_dn != bind_root_dn)
    ++service_credentials_generation;
  if (opt_bind_root_pwd != nullptr)
    opt_bind_root_pwd = masked_password_value(opt_bind_root_pwd);

  tls = opt_tls;
  referral = opt_referral;
  server_port = opt_server_port;
  init_pool_size = opt_init_pool_size;
  max_pool_size = opt_max_pool_size;
  set_log_status(opt_log_status);

  // A start-up option can name an unknown method; the start then fails.
  // set_auth_method answers true when it found the name.
  return !set_auth_method(opt_auth_method_name, false);
}
