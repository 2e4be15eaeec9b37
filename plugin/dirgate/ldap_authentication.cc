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
  if (require_password && identity.dn.empty()) {
    // The user search found no entry: nobody of that name to bind as.
    std::string text = "No directory entry matches the login name '" +
                       std::string(identity.name) + "'; the login is refused.";
    log_dirgate<LOG_ERROR>(11252, text.c_str());
    return auth_failure;
  }
  if (require_password && identity.password[0] == '\0') {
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
  std::string text = ldap_error_text(rc, connection);
  // The service account's own failure reads apart from a user's wrong
  // password: it is a configuration fault that fails every login.
  if (&identity == &root) {
    text = " for the service account '" + identity.dn + "':" + text;
    if (!is_connection_failure(rc))
      text += "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
  }
  log_dirgate<LOG_ERROR>(11800, text.c_str());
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
  if (failed) log_ldap_error(11797, 3, 0, connection);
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

std::size_t Ldap_authentication::server_count() const {
  Ldap_connection_options options;
  std::vector<Ldap_server_entry> entries;
  if (!server_entries(options, entries) || entries.empty()) return 1;
  return entries.size();
}

bool Ldap_authentication::any_server_up() const {
  Ldap_connection_options options;
  std::vector<Ldap_server_entry> entries;
  if (!server_entries(options, entries)) return false;
  for (const Ldap_server_entry &entry : entries)
    if (!is_server_down(entry.url)) return true;
  return false;
}

void Ldap_authentication::note_server_failure(int ldap_rc) {
  if (connection == nullptr || connection->url.empty()) return;
  mark_server_down(connection->url);
  std::string text = "LDAP server " + connection->url +
                     " failed during the login (" + ldap_err2string(ldap_rc) +
                     "); for " + std::to_string(SERVER_REST_TIME.count()) +
                     " s it is tried after the other listed servers.";
  log_dirgate<LOG_WARNING>(11252, text.c_str());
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
        private_server || !connection_held || connection == nullptr)
      break;
    if (tries == 0) limit = server_count();
    if (tries >= limit) break;
    bool pooled = private_options == nullptr;
    note_server_failure(result.ldap_rc);
    if ((result.ldap_rc == LDAP_TIMEOUT || !pooled) && !any_server_up()) break;
    release_connection();
    Ldap_connection_pool *pool = nullptr;
    if (pooled && !get_connection_pool(&pool)) pool->reinit(pool_generation);
    result = authenticate();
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
  if (answer == 0)
    log_ldap_error(11798, 3, result.ldap_rc,
                   connection_held ? connection : nullptr);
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
  // Servers that failed lately rest: they are tried after all the others.
  Ldap_connection_options store_options;
  std::vector<const std::string *> order;
  std::vector<const std::string *> resting;
  for (const std::string &server : servers) {
    std::string url = server_url(server.c_str(), store_options);
    bool rests = !url.empty() && is_server_down(url);
    if (rests && servers.size() > 1) log_resting_server(url);
    (rests ? resting : order).push_back(&server);
  }
  std::size_t awake = order.size();
  order.insert(order.end(), resting.begin(), resting.end());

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
    if (!result.failed) {
      result = bind(user, true);
      if (!result.failed) return auth_success;
    }
    if (is_connection_failure(result.ldap_rc))
      note_server_failure(result.ldap_rc);
    else
      answered = true;
    last = result;
  }
  return last;
}
