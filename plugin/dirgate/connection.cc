#include "connection.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "fixed_text.h"
#include "log_server.h"

Ldap_connection_options::Ldap_connection_options() {
  host[0] = '\0';
  ca_path[0] = '\0';
  log_dirgate<LOG_DEBUG>(11784);
  Config_read_guard read(g_ldap_config, __FILE__, __LINE__);
  copy_text(host, g_ldap_config.server_host);
  port = g_ldap_config.server_port;
  copy_text(ca_path, g_ldap_config.ca_path);
  tls = g_ldap_config.tls;
  referral = g_ldap_config.referral;
  omit_port_in_url = false;
}

void Ldap_connection::close() {
  if (handle == nullptr) return;
  ldap_unbind_ext_s(handle, nullptr, nullptr);
  handle = nullptr;
}

namespace {

bool uses_ldaps(const Ldap_connection_options &options) {
  return options.port == 636 || options.port == 3269;
}

const char *scheme_of(const Ldap_connection_options &options) {
  return uses_ldaps(options) ? "ldaps" : "ldap";
}

std::vector<std::string_view> split_hosts(const char *text) {
  std::vector<std::string_view> hosts;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t");
    hosts.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return hosts;
}

/* A host text becomes part of a URL; characters that a URL gives a meaning
 * of its own (path, query, user, escapes) would change what is connected to,
 * so only the characters of names, addresses and ports pass. */
bool is_plain_host(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return !host.empty();
}

/* "host:port", "[v6]:port", or a bare IPv6 address (several colons). */
bool has_own_port(std::string_view host) {
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() &&
           host[close + 1] == ':';
  }
  std::size_t colon = host.find(':');
  return colon != std::string_view::npos &&
         host.find(':', colon + 1) == std::string_view::npos;
}

bool is_bare_ipv6(std::string_view host) {
  return host.front() != '[' && host.find(':') != host.rfind(':');
}

/* A new identifier per handle: a tick count in 100-nanosecond units, made
 * strictly increasing so that two handles never share one. */
void make_id(char (&id)[50]) {
  static std::atomic<long long> last{0};
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count() /
                  100;
  long long previous = last.load();
  long long next;
  do {
    next = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, next));
  std::snprintf(id, sizeof id, "%lld", next);
}

/* Gives the handle its CA, demands verification of the server certificate
 * and builds a TLS context of its own, so that the settings of one handle
 * never leak into another. A path that is a folder is a CA folder; anything
 * else is a CA file (a missing one makes the context fail, and with it the
 * connection). */
int set_tls_options(LDAP *ld, const Ldap_connection_options &options) {
  if (options.ca_path[0] == '\0') return LDAP_SUCCESS;
  struct stat info;
  bool folder = stat(options.ca_path, &info) == 0 && S_ISDIR(info.st_mode);
  int rc = ldap_set_option(
      ld, folder ? LDAP_OPT_X_TLS_CACERTDIR : LDAP_OPT_X_TLS_CACERTFILE,
      options.ca_path);
  if (!is_ldap_success(rc)) return rc;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (!is_ldap_success(rc)) return rc;
  int is_server = 0;
  return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
}

}  // namespace

std::string connection_url_list(const Ldap_connection_options &options) {
  std::string list;
  for (std::string_view host : split_hosts(options.host)) {
    if (!list.empty()) list += ' ';
    list += scheme_of(options);
    list += "://";
    if (has_own_port(host)) {
      list += host;
      continue;
    }
    bool brackets = is_bare_ipv6(host);
    if (brackets) list += '[';
    list += host;
    if (brackets) list += ']';
    list += ':';
    list += std::to_string(options.port);
  }
  return list;
}

std::string connection_log_url(const Ldap_connection_options &options) {
  char url[2048];
  if (options.omit_port_in_url)
    std::snprintf(url, sizeof url, "%s://%s", scheme_of(options), options.host);
  else
    std::snprintf(url, sizeof url, "%s://%s:%d", scheme_of(options),
                  options.host, options.port);
  return url;
}

bool connect_ldap(const Ldap_connection_options &options,
                  Ldap_connection *connection) {
  int rc = 0;
  auto fail = [&rc]() {
    log_ldap_error(11802, 0, rc);
    return true;
  };

  if (connection == nullptr || connection->handle != nullptr) return fail();
  if (options.host[0] == '\0') {
    log_dirgate<LOG_DEBUG>(
        11252, "LDAP server host is not set, Skip LDAP connection creation.");
    return fail();
  }
  if (uses_ldaps(options)) log_dirgate<LOG_DEBUG>(13339);
  std::string log_url = connection_log_url(options);
  log_dirgate<LOG_DEBUG>(11252, log_url.c_str());

  for (std::string_view host : split_hosts(options.host)) {
    if (!is_plain_host(host)) {
      log_dirgate<LOG_DEBUG>(
          11252,
          "LDAP server host holds characters that are not part of a host "
          "name, address or port; no connection is made.");
      return fail();
    }
  }
  std::string urls = connection_url_list(options);
  LDAP *ld = nullptr;
  if (urls.empty() || ldap_initialize(&ld, urls.c_str()) != LDAP_SUCCESS ||
      ld == nullptr) {
    log_ldap_error(11802, 3, 0);
    return fail();
  }
  connection->handle = ld;
  make_id(connection->id);

  int version = LDAP_VERSION3;
  int time_limit = options.time_limit;
  int size_limit = 5;
  timeval timeout = {options.time_limit, 0};
  bool use_tls = options.tls || uses_ldaps(options);

  if (!is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) ||
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time_limit)) ||
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &size_limit)) ||
      !is_ldap_success(rc = ldap_set_option(
                           ld, LDAP_OPT_REFERRALS,
                           options.referral ? LDAP_OPT_ON : LDAP_OPT_OFF)) ||
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout)) ||
      !is_ldap_success(rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout)) ||
      (use_tls && !is_ldap_success(rc = set_tls_options(ld, options))) ||
      !is_ldap_success(rc = ldap_connect(ld)))
    return fail();

  if (options.tls) {
    if (uses_ldaps(options)) {
      log_dirgate<LOG_DEBUG>(
          11252,
          "Connection already speaks LDAP over TLS, StartTLS is not run.");
    } else {
      log_dirgate<LOG_INFO>(11747);
      if (start_tls(options, connection)) {
        rc = 0;
        return fail();
      }
    }
  }
  return false;
}

bool start_tls(const Ldap_connection_options &, Ldap_connection *connection) {
  if (connection == nullptr || connection->handle == nullptr) {
    log_ldap_error(11803, 3, 0);
    return true;
  }
  int rc = ldap_start_tls_s(connection->handle, nullptr, nullptr);
  if (!is_ldap_success(rc)) {
    log_ldap_error(11803, 3, rc);
    return true;
  }
  return false;
}

void log_ldap_error(int message, int level, int rc) {
  std::string text;
  if (rc != 0) {
    text = " LDAP error: ";
    text += ldap_err2string(rc);
  }
  const char *argument = text.c_str();
  switch (level) {
    case 0:
      log_dirgate<LOG_DEBUG>(message, argument);
      break;
    case 2:
      log_dirgate<LOG_WARNING>(message, argument);
      break;
    case 3:
      log_dirgate<LOG_ERROR>(message, argument);
      break;
    default:
      log_dirgate<LOG_INFO>(message, argument);
      break;
  }
}
