#include "ldap_authentication.h"

#include <string.h>

#include <cstring>
#include <new>

#include "config.h"
#include "fixed_text.h"
#include "log_server.h"
#include "pool.h"

namespace {

/* Overwrites a buffer in a way the compiler may not drop. */
void wipe(void *data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::string &text) {
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

bool is_directory_gone(int ldap_rc) {
  return ldap_rc == LDAP_UNAVAILABLE || ldap_rc == LDAP_SERVER_DOWN ||
         ldap_rc == LDAP_CONNECT_ERROR || ldap_rc == 81;
}

Ldap_user_identity::~Ldap_user_identity() { wipe(password, sizeof password); }

Ldap_authentication::Ldap_authentication(plugin_vio *vio_in, auth_info *info_in)
    : vio(vio_in), info(info_in) {
  Config_read_guard read(g_ldap_config);
  copy_text(user_search_attr, g_ldap_config.user_search_attr);
  copy_text(group_search_attr, g_ldap_config.group_search_attr);
  copy_text(group_search_filter, g_ldap_config.group_search_filter);
  copy_text(bind_base_dn, g_ldap_config.bind_base_dn);
  copy_text(server_host, g_ldap_config.server_host);
  root.dn = g_ldap_config.bind_root_dn;
  copy_text(root.password, g_ldap_config.bind_root_pwd);
  pool_enabled = g_ldap_config.max_pool_size != 0;
}

Ldap_authentication::~Ldap_authentication() {
  // The login flow has released the connection; an options record of a
  // private server may still be here when the flow stopped early.
  delete private_options;
}

void Ldap_authentication::set_user_credentials(std::string &name,
                                               std::string &password) {
  copy_text(user.name, name.c_str());
  copy_text(user.password, password.c_str());
  log_dirgate<LOG_INFO>(11754, static_cast<const char *>(user.name));
  wipe(name);
  wipe(password);
}

int Ldap_authentication::read_password(std::string &password) {
  unsigned char *packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < 0) return 0;
  std::size_t size = 0;
  if (packet != nullptr)
    size = strnlen(reinterpret_cast<const char *>(packet),
                   static_cast<std::size_t>(length));
  password.assign(reinterpret_cast<const char *>(packet), size);
  info->password_used = 1;
  return -1;
}

Ldap_auth_result Ldap_authentication::bind(Ldap_user_identity &identity,
                                           bool require_password) {
  if (connection == nullptr || connection->handle == nullptr)
    return auth_failure;
  log_dirgate<LOG_INFO>(11764, static_cast<const char *>(connection->id),
                        identity.dn.c_str());
  if (require_password &&
      (identity.dn.empty() || identity.password[0] == '\0')) {
    // An empty password would make an unauthenticated bind, which the
    // directory answers with success without checking anything.
    log_dirgate<LOG_ERROR>(13447);
    return auth_failure;
  }
  berval credentials;
  credentials.bv_val = identity.password;
  credentials.bv_len = std::strlen(identity.password);
  int rc = ldap_sasl_bind_s(connection->handle, identity.dn.c_str(),
                            LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                            nullptr);
  if (is_ldap_success(rc)) return auth_success;
  log_ldap_error(11800, 3, rc);
  return Ldap_auth_result{rc, true};
}

void Ldap_authentication::set_private_server(const char *host) {
  if (private_options == nullptr) {
    private_options = new (std::nothrow) Ldap_connection_options();
    if (private_options == nullptr) return;
  }
  copy_text(private_options->host, host);
  private_options->omit_port_in_url = true;
  private_server = true;
}

bool Ldap_authentication::acquire_connection() {
  bool failed = false;
  if (info->auth_string != nullptr) {
    std::size_t length = info->auth_string_length;
    if (length > sizeof user.auth_string - 1)
      length = sizeof user.auth_string - 1;
    std::memcpy(user.auth_string, info->auth_string, length);
    user.auth_string[length] = '\0';
    parse_auth_string();
    log_dirgate<LOG_INFO>(11755, static_cast<const char *>(user.auth_string),
                          static_cast<int>(info->auth_string_length));
  } else {
    user.auth_string[0] = '\0';
    parse_auth_string();
  }

  if (!private_server && pool_enabled) {
    log_dirgate<LOG_DEBUG>(11778);
    Ldap_connection_pool *pool = nullptr;
    if (get_connection_pool(&pool)) {
      failed = true;
    } else {
      // A failed rebuild is seen by borrow: the pool is then not ready.
      if (pool->needs_reinit()) pool->reinit(pool->generation());
      if (!pool->borrow(&connection, &pool_generation)) {
        if (connection != nullptr) connection_held = true;
      } else if (!pool->is_ready()) {
        // The pool is being rebuilt, or its last start failed and waits for
        // its back-off: the login does not wait for it, nor fail because of
        // it, but is served by one connection of its own.
        log_dirgate<LOG_DEBUG>(11252,
                               "LDAP connection pool is not ready, the login "
                               "uses a connection of its own.");
        failed = open_own_connection();
      } else {
        failed = true;
      }
    }
  } else {
    failed = open_own_connection();
  }
  if (failed) log_ldap_error(11797, 3, 0);
  if (connection == nullptr || connection->handle == nullptr) {
    log_dirgate<LOG_INFO>(11740);
    return true;
  }
  return failed;
}

bool Ldap_authentication::open_own_connection() {
  connection = new (std::nothrow) Ldap_connection();
  if (connection == nullptr) return true;
  if (private_options == nullptr)
    private_options = new (std::nothrow) Ldap_connection_options();
  if (private_options == nullptr) {
    delete connection;
    connection = nullptr;
    return true;
  }
  bool failed = connect_ldap(private_options, connection);
  log_dirgate<LOG_DEBUG>(11777);
  // Held even when connecting failed, so that release closes it.
  connection_held = true;
  return failed;
}

bool Ldap_authentication::release_connection() {
  if (connection_held) {
    if (private_options != nullptr) {
      delete private_options;
      private_options = nullptr;
      delete connection;
      connection = nullptr;
      connection_held = false;
      return false;
    }
    Ldap_connection_pool *pool = nullptr;
    if (!get_connection_pool(&pool)) {
      if (connection != nullptr) pool->give_back(&connection);
      log_dirgate<LOG_DEBUG>(11779);
      connection = nullptr;
      connection_held = false;
      return false;
    }
    // No pool to return it to: close it rather than lose it.
    delete connection;
  }
  log_dirgate<LOG_INFO>(11741);
  connection = nullptr;
  connection_held = false;
  return true;
}

int Ldap_authentication::authenticate_and_map() {
  Ldap_auth_result result = authenticate();
  // The directory went away under a pooled connection: the pool's
  // connections are stale. Rebuild the pool (unless another login already
  // did since this one borrowed) and try once more, so that logins recover
  // by themselves once the directory is back. A connection of the login's
  // own that failed is not retried: it was fresh.
  if (result.failed && is_directory_gone(result.ldap_rc) && pool_enabled &&
      !private_server && connection_held && private_options == nullptr) {
    Ldap_connection_pool *pool = nullptr;
    if (!get_connection_pool(&pool)) {
      release_connection();
      pool->reinit(pool_generation);
      result = authenticate();
    }
  }
  int answer = 0;
  if (!result.failed) {
    std::string mapped_account;
    search_groups(result, mapped_account);
    if (!result.failed) {
      const char *as =
          mapped_account.empty() ? info->user_name : mapped_account.c_str();
      copy_text(info->authenticated_as, as);
      copy_text(info->external_user, user.dn.c_str());
      log_dirgate<LOG_INFO>(15133, info->user_name,
                            info->host_or_ip != nullptr ? info->host_or_ip : "",
                            static_cast<const char *>(info->external_user),
                            static_cast<const char *>(info->authenticated_as));
      answer = -1;
    }
  }
  if (answer == 0) log_ldap_error(11798, 3, result.ldap_rc);
  if (connection_held) release_connection();
  return answer;
}

Ldap_auth_result Ldap_authentication_simple::authenticate() {
  if (acquire_connection()) return auth_failure;
  Ldap_auth_result result = search_user();
  if (result.failed) return result;
  log_dirgate<LOG_DEBUG>(11796, user.dn.c_str());
  return bind(user, true);
}

Ldap_auth_result Ldap_authentication_ad::collect_servers() {
  servers.clear();
  const char *p = server_host;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    if (p > start) servers.emplace_back(start, p);
  }
  return auth_success;
}

Ldap_auth_result Ldap_authentication_ad::authenticate() {
  if (acquire_connection()) return auth_failure;
  collect_servers();
  Ldap_auth_result last = auth_failure;
  for (const std::string &server : servers) {
    release_connection();
    set_private_server(server.c_str());
    if (acquire_connection()) {
      last = auth_failure;
      continue;
    }
    Ldap_auth_result result = search_user();
    if (result.failed) return result;
    result = bind(user, true);
    if (!result.failed) return auth_success;
    last = result;
  }
  return last;
}
