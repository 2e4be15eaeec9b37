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
 *                        others). Empty: no connections are made until set.
 *   server_port          port of entries without one (389); 636 and 3269
 *                        mean ldaps, chosen per entry.
 *   bind_base_dn         base of user and group searches.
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
 *   referral             chase referrals.
 *   auth_method_name     SIMPLE (pooled connections) or AD-FOREST (a private
 *                        connection to each server in turn), any case.
 *   log_status           1 nothing, 2 errors, 3 warnings, 4 information,
 *                        5 and 6 everything.
 *   init_pool_size       connections kept open (10); each holds one open
 *                        file, so a value above the process's open-file
 *                        limit is refused.
 *   max_pool_size        most connections lent at once (1000); 0 disables
 *                        the pool: every login opens its own connection.
 *                        An assignment re-creates the pool at once.
 * A change of server_host, server_port, ca_path or tls re-initialises the
 * pool at the next login (assigning the value in force changes nothing);
 * other changes act on logins that start later. While the pool is being
 * rebuilt, or after a failed start until its back-off (1 s doubling to 30 s)
 * has passed, logins use connections of their own.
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
 * user's DN with the non-empty password the client sent. Passwords are
 * never logged.
 */
#include <dlfcn.h>
#include <ldap.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "config.h"
#include "fixed_text.h"
#include "host/auth.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/sysvar.h"
#include "ldap_authentication.h"
#include "log_server.h"
#include "pool.h"

namespace {

/* The text of the auth_method_name variable as the administrator set it. */
const char *auth_method_name_value() {
  for (sys_var_decl **var = dirgate_system_variables; *var != nullptr; ++var) {
    if (std::strcmp((*var)->name, "auth_method_name") == 0 &&
        (*var)->value != nullptr)
      return *static_cast<char **>((*var)->value);
  }
  return nullptr;
}

int authenticate_user(plugin_vio *vio, auth_info *info) {
  try {
    std::unique_ptr<Ldap_authentication> login;
    Ldap_connection_pool *pool = nullptr;
    get_connection_pool(&pool);
    switch (g_ldap_config.get_auth_method()) {
      case AUTH_METHOD_SIMPLE:
        login.reset(new (std::nothrow) Ldap_authentication_simple(
            vio, info, g_ldap_config, pool));
        break;
      case AUTH_METHOD_AD_FOREST:
        login.reset(new (std::nothrow)
                        Ldap_authentication_ad(vio, info, g_ldap_config, pool));
        break;
      default: {
        std::string text =
            "Configured LDAP method is not supported for authentication, "
            "please "
            "try correct method SIMPLE or AD-FOREST: ";
        if (const char *name = auth_method_name_value()) text += name;
        log_dirgate<LOG_DEBUG>(11252, text.c_str());
        return 0;
      }
    }
    if (!login) return 0;
    std::string password;
    if (login->read_password(password) == 0) return 0;
    std::string name = info->user_name != nullptr ? info->user_name : "";
    login->set_user_credentials(name, password);
    return login->authenticate_and_map();
  } catch (...) {
    return 0;
  }
}

int generate_authentication_string(char *outbuf, unsigned int *outbuflen,
                                   const char *inbuf, unsigned int inbuflen) {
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
}

int validate_authentication_string(char *const, unsigned int) { return 0; }

int set_salt(const char *, unsigned int, unsigned char *,
             unsigned char *salt_len) {
  *salt_len = 0;
  return 0;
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

void stop_plugin() {
  Ldap_connection_pool *pool = nullptr;
  if (!get_connection_pool(&pool)) {
    pool->destroy();
    delete_connection_pool();
  }
  delete g_logger_server;
  g_logger_server = nullptr;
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

int dirgate_init(void *) {
  try {
    keep_ldap_library_loaded();
    if (g_logger_server == nullptr)
      g_logger_server = new Logger_server(g_ldap_config.log_status);
    auth_method_map.emplace("SIMPLE", AUTH_METHOD_SIMPLE);
    auth_method_map.emplace("AD-FOREST", AUTH_METHOD_AD_FOREST);
    // A start-up option can name any text (only run-time assignments are
    // checked), so an unknown method fails the start here.
    if (!g_ldap_config.load_from_variables()) {
      create_connection_pool();
      Ldap_connection_pool *pool = nullptr;
      if (get_connection_pool(&pool)) return 0;
      if (!pool->init()) return 0;
      if (!g_ldap_config.is_server_host_set()) {
        log_dirgate<LOG_DEBUG>(11252,
                               "LDAP server host is not set and plug-in has "
                               "not attempted to initialize "
                               "LDAP connection pool,Before authentication, "
                               "please configure LDAP server "
                               "host and other LDAP variables.");
        return 0;
      }
      log_dirgate<LOG_DEBUG>(11252,
                             "LDAP server host is set but failed to create "
                             "LDAP connection pool, please "
                             "configure correct LDAP server host.");
    }
    log_dirgate<LOG_ERROR>(11252,
                           "Plug-in initialization has failed. Please check "
                           "and configure correct LDAP "
                           "options.");
    stop_plugin();
    return 1;
  } catch (...) {
    return 1;
  }
}

int dirgate_deinit(void *) {
  try {
    stop_plugin();
  } catch (...) {
  }
  return 0;
}

}  // namespace

void set_max_pool_size(unsigned int new_size) {
  unsigned int old_size = g_ldap_config.max_pool_size_value();
  Ldap_connection_pool *pool = nullptr;
  if (get_connection_pool(&pool)) {
    log_dirgate<LOG_INFO>(11748);
    g_ldap_config.store_max_pool_size(new_size);
    return;
  }
  if (old_size == 0 && new_size == 0) {
    log_dirgate<LOG_INFO>(11751);
    return;
  }
  if (old_size == 0) {
    log_dirgate<LOG_INFO>(11749);
    g_ldap_config.store_max_pool_size(new_size);
    if (pool->init()) {
      g_ldap_config.store_max_pool_size(old_size);
      log_dirgate<LOG_ERROR>(11775);
    }
    return;
  }
  log_dirgate<LOG_INFO>(new_size == 0 ? 11750 : 11752);
  if (pool->destroy_and_reset()) {
    g_ldap_config.store_max_pool_size(old_size);
    log_dirgate<LOG_ERROR>(11775);
    return;
  }
  g_ldap_config.store_max_pool_size(new_size);
  if (new_size == 0) return;
  if (pool->init()) {
    g_ldap_config.store_max_pool_size(old_size);
    log_dirgate<LOG_ERROR>(11775);
  }
}

extern "C" {
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
quarn_malloc_service_t *quarn_malloc_service = nullptr;
}

QUARN_DECLARE_PLUGIN_EXPORTS(2);
st_plugin _quarn_plugin_declarations_[2] = {
    {QUARN_AUTHENTICATION_PLUGIN, &dirgate_descriptor, "dirgate",
     "Quarn developers",
     "LDAP Authentication plug-in using Simple or AD-FOREST authentication "
     "methods",
     QUARN_LICENSE_PROPRIETARY, dirgate_init, nullptr, dirgate_deinit, 0x0100,
     nullptr, dirgate_system_variables, nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};
