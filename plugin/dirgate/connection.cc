#include "connection.h"

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "fixed_text.h"
#include "log_server.h"
#include "server_discovery.h"
#include "test_hooks.h"

Ldap_connection_options::Ldap_connection_options(const Ldap_config &config,
                                                 Logger_server &logger)
    : logger(logger), config(config) {
  // The fields are as wide as the store's: the copies are always whole.
  static_assert(sizeof host == sizeof config.server_host &&
                sizeof ca_path == sizeof config.ca_path);
  host[0] = '\0';
  ca_path[0] = '\0';
  logger.log<Log_level::DEBUG>(11784);
  Config_read_guard read(config, __FILE__, __LINE__);
  copy_text(host, config.server_host);
  port = config.server_port;
  copy_text(ca_path, config.ca_path);
  tls = config.tls;
  referral = config.referral;
  omit_port_in_url = false;
  for (std::string_view text : split_hosts(host)) {
    Discovery_entry entry;
    if (read_discovery_entry(text, &entry) && entry.domain.empty()) {
      base_domain = domain_of_dn(config.bind_base_dn);
      break;
    }
  }
}

void Ldap_connection::close() {
  forget_bind();
  password_checker.reset();
  if (handle == nullptr) return;
  ldap_unbind_ext_s(handle, nullptr, nullptr);
  handle = nullptr;
}

void Ldap_connection::remember_service_bind(const std::string &dn,
                                            std::uint64_t generation) {
  service_bound_ = true;
  service_dn_ = dn;
  service_generation_ = generation;
}

namespace {

bool is_ldaps_port(int port) { return port == 636 || port == 3269; }

constexpr std::string_view LDAP_SCHEME = "ldap://";
constexpr std::string_view LDAPS_SCHEME = "ldaps://";

/* True when `text` begins with `prefix`, letters in any case (a URL's
 * scheme is not case-sensitive). */
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

/* Takes a leading "ldap://" or "ldaps://" off `entry`: 1 for ldaps, 0 for
 * ldap, -1 when there is none. */
int take_scheme(std::string_view &entry) {
  if (starts_with_any_case(entry, LDAPS_SCHEME)) {
    entry.remove_prefix(LDAPS_SCHEME.size());
    return 1;
  }
  if (starts_with_any_case(entry, LDAP_SCHEME)) {
    entry.remove_prefix(LDAP_SCHEME.size());
    return 0;
  }
  return -1;
}

/* The scheme of the first entry of `host`, for the logged URL. */
const char *first_scheme(const Ldap_connection_options &options) {
  std::vector<Ldap_server_entry> entries;
  if (!read_server_entries(options, entries) && !entries.empty())
    return entries.front().ldaps ? "ldaps" : "ldap";
  return is_ldaps_port(options.port) ? "ldaps" : "ldap";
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

/* Gives the handle its CA, demands a valid server certificate that names
 * the host connected to, and builds a TLS context of its own, so that the
 * settings of one handle never leak into another.
 *
 * The library's process-wide defaults, which ldap.conf (and the file
 * LDAPCONF names) and LDAPTLS_* environment variables set, would otherwise
 * decide whether a certificate is checked at all (TLS_REQCERT never): the
 * handle's context is built from the settings given here, whatever those
 * defaults say. With `ca_path` set it is the only source of trusted CAs: a
 * path that is a folder is a CA folder, anything else a CA file (a missing
 * one makes the context fail, and with it the connection). With `ca_path`
 * empty the library's default CA file and folder are the ones the handle
 * trusts. */
int set_tls_options(LDAP *ld, const Ldap_connection_options &options) {
  int rc;
  if (options.ca_path[0] != '\0') {
    struct stat info;
    bool folder = stat(options.ca_path, &info) == 0 && S_ISDIR(info.st_mode);
    const char *none = nullptr;
    if (!is_ldap_success(
            rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE,
                                 folder ? none : options.ca_path)) ||
        !is_ldap_success(rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR,
                                              folder ? options.ca_path : none)))
      return rc;
  } else {
    // A new handle holds no CA locations of its own: a context built for
    // it trusts only what is set on it.
    for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
      char *location = nullptr;
      if (!is_option_success(ldap_get_option(nullptr, option, &location)))
        continue;
      rc = ldap_set_option(ld, option, location);
      ldap_memfree(location);
      if (!is_ldap_success(rc)) return rc;
    }
  }
  int demand = LDAP_OPT_X_TLS_DEMAND;
  if (!is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand)))
    return rc;
  // The subject alternative names are checked as the library does by
  // default (the common name only when the certificate has none);
  // TLS_REQSAN from outside does not change that.
  int allow = LDAP_OPT_X_TLS_ALLOW;
  if (!is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_SAN, &allow)))
    return rc;
  int is_server = 0;
  return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
}

/* Reads the port written after the last colon of "host:port" /
 * "[v6]:port" into `port`. Returns true on failure: no digits, more than
 * five, a character that is no digit, or a number outside 1 to 65535. */
bool read_own_port(std::string_view host, int &port) {
  std::string_view digits = host.substr(host.rfind(':') + 1);
  if (digits.empty() || digits.size() > 5) return true;
  port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return true;
    port = port * 10 + (c - '0');
  }
  return port <= 0 || port >= 65536;
}

/* A server that failed at the connection level: when, whether it let the
 * time limit pass without an answer, and the number of the probe that runs
 * once its rest is over (0: none). */
struct Server_record {
  std::chrono::steady_clock::time_point failed_at;
  bool unanswered = false;
  std::uint64_t probe = 0;
  int rc = 0; /* the failure's LDAP code, 0 when not known */
};

/* The servers that failed lately, by URL; a server that answers leaves. */
struct Server_health {
  std::mutex mutex;
  std::map<std::string, Server_record> failed;
  std::uint64_t last_probe = 0; /* numbers claims, so that none is 0 */
  /* Servers whose last service bind was refused, with the generation of
   * the service credentials it was refused with. */
  std::map<std::string, std::uint64_t> service_refused;
};

Server_standing standing_of(const Server_record &record,
                            std::chrono::steady_clock::time_point now) {
  if (now - record.failed_at < SERVER_REST_TIME)
    return Server_standing::RESTING;
  return record.probe != 0 ? Server_standing::PROBING
                           : Server_standing::PROBE_DUE;
}

Server_health &server_health() {
  static Server_health health;  // freed when the library unloads
  return health;
}

/* Called by the library when a TLS session is about to be negotiated on a
 * connected socket: a TLS failure after this one is the session's (a wrong
 * CA, a certificate that does not fit), not an unreachable server. */
int note_tls_handshake(LDAP *, void *, void *, void *arg) {
  static_cast<Ldap_connection *>(arg)->tls_handshake_started = true;
  return 0;
}

/* A socket layer under the TLS layer of every connection a handle opens.
 *
 * When a network time-out is set, libldap runs a TLS handshake (ldaps, and
 * StartTLS) on a non-blocking socket, and against a server that stops
 * answering in the middle of it, it retries the read for ever, at full
 * speed, on the login's thread. Here a read or write that would block waits
 * for the socket instead, at most the handle's time limit, and when nothing
 * comes fails as a timed-out socket (and notes the stall on the connection,
 * for the log): the handshake, and with it the connection, fails as against
 * a server that is down. Other traffic runs on a blocking socket that the
 * library polls before it reads; it only passes through. The layer's
 * private pointer is the Ldap_connection the handle belongs to. */
int wait_for_socket(Sockbuf_IO_Desc *layer, short events) {
  ber_socket_t fd = -1;
  ber_sockbuf_ctrl(layer->sbiod_sb, LBER_SB_OPT_GET_FD, &fd);
  pollfd socket{fd, events, 0};
  auto *connection = static_cast<Ldap_connection *>(layer->sbiod_pvt);
  int ready;
  do {
    ready = poll(&socket, 1, connection->socket_wait_limit_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    connection->socket_stalled = true;
    errno = ETIMEDOUT;
  }
  return ready > 0 ? 0 : -1;
}

ber_slen_t bounded_read(Sockbuf_IO_Desc *layer, void *buffer, ber_len_t size) {
  for (;;) {
    ber_slen_t got = LBER_SBIOD_READ_NEXT(layer, buffer, size);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    if (wait_for_socket(layer, POLLIN) != 0) return -1;
  }
}

ber_slen_t bounded_write(Sockbuf_IO_Desc *layer, void *buffer, ber_len_t size) {
  for (;;) {
    ber_slen_t sent = LBER_SBIOD_WRITE_NEXT(layer, buffer, size);
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
    if (wait_for_socket(layer, POLLOUT) != 0) return -1;
  }
}

int keep_connection(Sockbuf_IO_Desc *layer, void *connection) {
  layer->sbiod_pvt = connection;
  return 0;
}
int nothing_to_remove(Sockbuf_IO_Desc *) { return 0; }
int pass_control(Sockbuf_IO_Desc *layer, int option, void *value) {
  return LBER_SBIOD_CTRL_NEXT(layer, option, value);
}
int nothing_to_close(Sockbuf_IO_Desc *) { return 0; }

Sockbuf_IO bounded_waits = {keep_connection, nothing_to_remove,
                            pass_control,    bounded_read,
                            bounded_write,   nothing_to_close};

/* Called by the library for each connection the handle opens, once its
 * socket is connected and before any TLS on it. The layer goes in at the
 * transport level: a TLS layer added later sits above it, the socket's own
 * below. */
int add_bounded_waits(LDAP *, Sockbuf *socket, LDAPURLDesc *, sockaddr *,
                      ldap_conncb *callbacks) {
  return ber_sockbuf_add_io(socket, &bounded_waits, LBER_SBIOD_LEVEL_TRANSPORT,
                            callbacks->lc_arg) == 0
             ? 0
             : -1;
}
void nothing_to_forget(LDAP *, Sockbuf *, ldap_conncb *) {}

/* Makes the bind a login makes first on a new connection, as the service
 * account (or anonymously, when there is none), to learn whether the server
 * answers LDAP at all: a server that hangs accepts TCP connections, and
 * even TLS, before it stops. Any answer proves the server; a successful
 * bind is remembered on the connection, so the login skips its own. The
 * credentials are read from the store now (the current ones) into a buffer
 * that is wiped after the bind. Returns 0 when the server answered, else
 * the bind's connection-level failure code. */
int prove_server_answers(const Ldap_connection_options &options,
                         Ldap_connection *connection) {
  std::string dn;
  char password[Ldap_config::TEXT_SIZE];
  std::size_t length;
  std::uint64_t generation;
  {
    Config_read_guard read(options.config, __FILE__, __LINE__);
    dn = options.config.bind_root_dn;
    length = strnlen(options.config.bind_root_pwd, sizeof password);
    std::memcpy(password, options.config.bind_root_pwd, length);
    generation = options.config.service_credentials_generation;
  }
  berval credentials{static_cast<ber_len_t>(length), password};
  int rc = ldap_sasl_bind_s(connection->handle, dn.c_str(), LDAP_SASL_SIMPLE,
                            &credentials, nullptr, nullptr, nullptr);
  explicit_bzero(password, sizeof password);
  if (is_ldap_success(rc)) {
    connection->remember_service_bind(dn, generation);
    note_service_bind(connection->url, generation, false);
    return 0;
  }
  if (is_connection_failure(rc)) return rc;
  note_service_bind(connection->url, generation, true);
  // The server answered: it is up. The login's own bind as the service
  // account meets the refusal again and says what to check.
  std::string text = "LDAP server " + connection->url +
                     " answered the first bind of a new connection with \"" +
                     ldap_err2string(rc) + "\"; the server counts as up.";
  options.logger.log<Log_level::DEBUG>(11252, text.c_str());
  return 0;
}

}  // namespace

int open_server(const Ldap_connection_options &options,
                const Ldap_server_entry &entry, Ldap_connection *connection) {
  if (entry.ldaps) options.logger.log<Log_level::DEBUG>(13339);
  LDAP *ld = nullptr;
  if (!is_ldap_success(ldap_initialize(&ld, entry.url.c_str())) ||
      ld == nullptr) {
    log_ldap_error(options.logger, 11802, Log_level::ERROR, 0);
    return LDAP_PARAM_ERROR;
  }
  connection->handle = ld;
  connection->url = entry.url;
  connection->ldaps = entry.ldaps;
  connection->tls_handshake_started = false;
  connection->tls_failed = false;
  connection->socket_stalled = false;
  connection->socket_wait_limit_ms = options.time_limit * 1000;
  connection->follow_referrals = options.referral;
  make_id(connection->id);

  int version = LDAP_VERSION3;
  int time_limit = options.time_limit;
  int size_limit = 5;
  timeval timeout = {options.time_limit, 0};
  bool use_tls = options.tls || entry.ldaps;
  connection->socket_waits = {add_bounded_waits, nothing_to_forget, connection};
  int rc = 0;
  if (!is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) ||
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time_limit)) ||
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &size_limit)) ||
      // Never the library's chase: it would bind to any server a referral
      // names, with whatever credentials its rebind gives.
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF)) ||
      !is_ldap_success(
          rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout)) ||
      !is_ldap_success(rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout)) ||
      !is_ldap_success(rc = ldap_set_option(ld, LDAP_OPT_CONNECT_CB,
                                            &connection->socket_waits)))
    return is_ldap_success(rc) ? LDAP_PARAM_ERROR : rc;
  if (use_tls) {
    // A context the library cannot build (a CA file or folder it cannot
    // read) fails every server alike: a TLS failure, not a server's.
    if (!is_ldap_success(rc = set_tls_options(ld, options))) {
      connection->tls_failed = true;
      return is_ldap_success(rc) ? LDAP_PARAM_ERROR : rc;
    }
    if (!is_ldap_success(rc = ldap_set_option(
                             ld, LDAP_OPT_X_TLS_CONNECT_CB,
                             reinterpret_cast<void *>(note_tls_handshake))) ||
        !is_ldap_success(
            rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_ARG, connection)))
      return is_ldap_success(rc) ? LDAP_PARAM_ERROR : rc;
  }
  if (!is_ldap_success(rc = ldap_connect(ld))) return rc;
  if (options.tls) {
    if (entry.ldaps) {
      options.logger.log<Log_level::DEBUG>(
          11252,
          "Connection already speaks LDAP over TLS, StartTLS is not run.");
    } else {
      options.logger.log<Log_level::INFO>(11747);
      // A refused or failed TLS session fails this server's connection
      // (without a rest): the next server may have the right certificate.
      if (start_tls(options, connection)) {
        connection->tls_failed = true;
        return LDAP_CONNECT_ERROR;
      }
    }
  }
  return 0;
}

void log_resting_server(Logger_server &logger, const std::string &url,
                        Log_place where) {
  std::string text = "LDAP server " + url + " failed less than " +
                     std::to_string(SERVER_REST_TIME.count()) +
                     " s ago; it is tried after the other servers.";
  logger.log<Log_level::DEBUG>(Log_message(11252, where), text.c_str());
}

std::vector<std::string_view> split_hosts(const char *text) {
  std::vector<std::string_view> hosts;
  std::string_view rest(text != nullptr ? text : "");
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

namespace {

/* Each thread draws the order of equally preferred servers from its own
 * engine. */
std::mt19937 &order_random() {
  thread_local std::mt19937 random{std::random_device{}()};
  return random;
}

/* Appends the servers that the records of `discovery` list, as `use`
 * allows them to be learnt, in RFC 2782 order (`ordered`) or by priority
 * alone, in the DNS answer's order within one. Returns true when the entry
 * names no valid domain. */
bool add_discovered_servers(const Ldap_connection_options &options,
                            const Discovery_entry &discovery,
                            Discovery_lookup use, bool ordered,
                            std::vector<Ldap_server_entry> &entries) {
  std::string domain =
      discovery.domain.empty() ? options.base_domain : discovery.domain;
  if (!is_valid_domain(domain)) return true;
  Discovered_servers found =
      discovered_servers(discovery, options.base_domain, use, options.logger);
  std::vector<Srv_record> records =
      ordered ? order_srv_records(found.records, order_random())
              : found.records;
  for (const Srv_record &record : records) {
    // The record's name goes into the URL as it is: the name a TLS
    // certificate must carry. A target that is no plain name is passed by.
    if (!is_plain_host(record.target) ||
        record.target.find(':') != std::string::npos)
      continue;
    Ldap_server_entry entry;
    entry.ldaps = discovery.ldaps || is_ldaps_port(record.port);
    entry.url = std::string(entry.ldaps ? LDAPS_SCHEME : LDAP_SCHEME) +
                record.target + ":" + std::to_string(record.port);
    entry.discovered_by = discovery.text;
    entry.srv_name = srv_name(discovery.kind, domain);
    entries.push_back(std::move(entry));
  }
  return false;
}

bool read_entries(const Ldap_connection_options &options,
                  std::vector<Ldap_server_entry> &entries, Discovery_lookup use,
                  bool ordered) {
  entries.clear();
  for (std::string_view text : split_hosts(options.host)) {
    Discovery_entry discovery;
    if (read_discovery_entry(text, &discovery)) {
      if (add_discovered_servers(options, discovery, use, ordered, entries))
        return true;
      continue;
    }
    int scheme = take_scheme(text);
    if (!is_plain_host(text)) return true;
    int port = options.port;
    std::string address(text);
    if (has_own_port(text)) {
      if (read_own_port(text, port)) return true;
    } else {
      if (scheme >= 0) port = scheme == 1 ? 636 : 389;
      if (is_bare_ipv6(text)) address.insert(0, "[").append("]");
      address += ":" + std::to_string(port);
    }
    Ldap_server_entry entry;
    entry.ldaps = scheme >= 0 ? scheme == 1 : is_ldaps_port(port);
    entry.url = std::string(entry.ldaps ? LDAPS_SCHEME : LDAP_SCHEME) + address;
    entries.push_back(std::move(entry));
  }
  return false;
}

bool has_discovery_entry(const char *host) {
  for (std::string_view text : split_hosts(host)) {
    Discovery_entry discovery;
    if (read_discovery_entry(text, &discovery)) return true;
  }
  return false;
}

/* How `url` stands in the health record: " answering", " resting 12 s
 * (why)", " service bind refused" (by the current service credentials,
 * `generation`), ... */
std::string standing_text(const std::string &url,
                          std::chrono::steady_clock::time_point now,
                          std::uint64_t generation);

}  // namespace

std::string unusable_server_entry(std::string_view entry) {
  Discovery_entry discovery;
  if (read_discovery_entry(entry, &discovery)) {
    // An empty domain is bind_base_dn's, which may be set later.
    if (!discovery.domain.empty() && !is_valid_domain(discovery.domain))
      return "names no valid domain after its colon";
    return "";
  }
  std::string_view host = entry;
  if (take_scheme(host) < 0 && host.find("://") != std::string_view::npos)
    return "names a scheme other than ldap:// and ldaps://";
  if (!is_plain_host(host))
    return "holds characters that are no part of a host name, address or "
           "port (a path, query, user or password has no place in it)";
  int port = 0;
  if (has_own_port(host) && read_own_port(host, port))
    return "names no port from 1 to 65535 after its colon";
  return "";
}

bool read_server_entries(const Ldap_connection_options &options,
                         std::vector<Ldap_server_entry> &entries) {
  return read_entries(options, entries, Discovery_lookup::WHEN_UNKNOWN, true);
}

bool read_named_servers(const Ldap_connection_options &options,
                        std::vector<Ldap_server_entry> &entries) {
  return read_entries(options, entries, Discovery_lookup::CACHED_ONLY, false);
}

void look_up_discovered_servers(const Ldap_connection_options &options) {
  for (std::string_view text : split_hosts(options.host)) {
    Discovery_entry discovery;
    if (!read_discovery_entry(text, &discovery)) continue;
    std::string domain =
        discovery.domain.empty() ? options.base_domain : discovery.domain;
    if (!is_valid_domain(domain)) continue;
    discovered_servers(discovery, options.base_domain, Discovery_lookup::NOW,
                       options.logger);
  }
}

std::string server_url(const char *entry,
                       const Ldap_connection_options &options) {
  Ldap_connection_options one = options;
  std::vector<Ldap_server_entry> entries;
  // An entry that does not fit is not cut into another server's name.
  if (copy_text(one.host, entry) || read_server_entries(one, entries) ||
      entries.size() != 1)
    return "";
  return entries.front().url;
}

std::string connection_url_list(const Ldap_connection_options &options) {
  std::vector<Ldap_server_entry> entries;
  std::string list;
  if (read_server_entries(options, entries)) return list;
  for (const Ldap_server_entry &entry : entries) {
    if (!list.empty()) list += ' ';
    list += entry.url;
  }
  return list;
}

std::string connection_log_url(const Ldap_connection_options &options) {
  // What a discovery entry stands for is logged when it is looked up.
  if (has_discovery_entry(options.host)) return options.host;
  std::string_view host(options.host);
  std::vector<Ldap_server_entry> entries;
  if (!options.omit_port_in_url && !read_server_entries(options, entries) &&
      entries.size() == 1)
    return entries.front().url;
  take_scheme(host);
  std::string url = std::string(first_scheme(options)) + "://";
  url += host;
  if (!options.omit_port_in_url) url += ":" + std::to_string(options.port);
  return url;
}

void mark_server_down(const std::string &url, bool unanswered, int rc) {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  Server_record &record = health.failed[url];
  record.failed_at = std::chrono::steady_clock::now();
  record.unanswered = unanswered;
  record.probe = 0;
  record.rc = rc;
}

void note_service_bind(const std::string &url, std::uint64_t generation,
                       bool refused) {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  if (refused)
    health.service_refused[url] = generation;
  else
    health.service_refused.erase(url);
}

std::string describe_servers(const Ldap_connection_options &options,
                             std::chrono::steady_clock::time_point now) {
  std::uint64_t generation;
  {
    Config_read_guard read(options.config, __FILE__, __LINE__);
    generation = options.config.service_credentials_generation;
  }
  std::vector<Ldap_server_entry> entries;
  if (read_entries(options, entries, Discovery_lookup::CACHED_ONLY, false))
    return "";
  std::string text;
  for (std::string_view written : split_hosts(options.host)) {
    if (!text.empty()) text += "; ";
    Discovery_entry discovery;
    if (!read_discovery_entry(written, &discovery)) {
      // An entry of options.host always fits a copy of it.
      Ldap_connection_options one = options;
      copy_text(one.host, std::string(written).c_str());
      read_entries(one, entries, Discovery_lookup::CACHED_ONLY, false);
      for (const Ldap_server_entry &entry : entries)
        text += entry.url + standing_text(entry.url, now, generation);
      continue;
    }
    text += discovery.text + ":";
    entries.clear();
    add_discovered_servers(options, discovery, Discovery_lookup::CACHED_ONLY,
                           false, entries);
    if (entries.empty()) {
      Discovered_servers found =
          discovered_servers(discovery, options.base_domain,
                             Discovery_lookup::CACHED_ONLY, options.logger);
      text += " no server known";
      if (found.last_failed) text += " (" + found.last_error + ")";
      continue;
    }
    const char *separator = " ";
    for (const Ldap_server_entry &entry : entries) {
      text += separator + entry.url + standing_text(entry.url, now, generation);
      separator = ", ";
    }
  }
  return text;
}

namespace {

std::string standing_text(const std::string &url,
                          std::chrono::steady_clock::time_point now,
                          std::uint64_t generation) {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  auto found = health.failed.find(url);
  if (found == health.failed.end()) {
    // The server answers, but not to the service account: every login that
    // needs it fails until the credentials change.
    auto refused = health.service_refused.find(url);
    if (refused != health.service_refused.end() &&
        refused->second == generation)
      return " service bind refused";
    return " answering";
  }
  std::string text;
  const Server_record &record = found->second;
  switch (standing_of(record, now)) {
    case Server_standing::RESTING:
      text += " resting " +
              std::to_string(std::chrono::ceil<std::chrono::seconds>(
                                 record.failed_at + SERVER_REST_TIME - now)
                                 .count()) +
              " s";
      break;
    case Server_standing::PROBING:
      text += " being probed";
      break;
    case Server_standing::PROBE_DUE:
    case Server_standing::UP:
      text += " due for a probe";
      break;
  }
  if (record.unanswered)
    text += " (no answer within the time limit)";
  else if (record.rc != 0)
    text += std::string(" (") + ldap_err2string(record.rc) + ")";
  return text;
}

}  // namespace

void end_server_rests() {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  // A probe that runs finds its claim gone and records nothing wrong: its
  // outcome, when it comes, is recorded as any other.
  health.failed.clear();
}

bool mark_server_up(const std::string &url) {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  return health.failed.erase(url) != 0;
}

Server_standing server_standing(const std::string &url,
                                std::chrono::steady_clock::time_point now) {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  auto found = health.failed.find(url);
  return found == health.failed.end() ? Server_standing::UP
                                      : standing_of(found->second, now);
}

bool is_server_down(const std::string &url,
                    std::chrono::steady_clock::time_point now) {
  Server_standing standing = server_standing(url, now);
  return standing == Server_standing::RESTING ||
         standing == Server_standing::PROBING;
}

bool went_unanswered_since(const std::string &url,
                           std::chrono::steady_clock::time_point since) {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  auto found = health.failed.find(url);
  return found != health.failed.end() && found->second.unanswered &&
         found->second.failed_at >= since;
}

bool Server_probe::rests(const std::string &url,
                         std::chrono::steady_clock::time_point now) {
  release();
  url_ = url;  // copied before the claim: nothing below throws
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  auto found = health.failed.find(url);
  if (found == health.failed.end()) return false;
  switch (standing_of(found->second, now)) {
    case Server_standing::PROBE_DUE:
      found->second.probe = number_ = ++health.last_probe;
      return false;
    case Server_standing::UP:
      return false;
    case Server_standing::RESTING:
    case Server_standing::PROBING:
      break;
  }
  return true;
}

void Server_probe::release() noexcept {
  if (number_ == 0) return;
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  auto found = health.failed.find(url_);
  if (found != health.failed.end() && found->second.probe == number_)
    found->second.probe = 0;
  number_ = 0;
}

#ifdef DIRGATE_TEST_HOOKS
void test_hooks::end_server_rests() {
  Server_health &health = server_health();
  std::lock_guard<std::mutex> lock(health.mutex);
  auto over = std::chrono::steady_clock::now() - SERVER_REST_TIME;
  for (auto &[url, record] : health.failed)
    if (record.failed_at > over) record.failed_at = over;
}
#endif

bool connect_ldap(const Ldap_connection_options &options,
                  Ldap_connection *connection) {
  if (connection == nullptr || connection->handle != nullptr) {
    log_ldap_error(options.logger, 11802, Log_level::DEBUG, 0);
    return true;
  }
  if (options.host[0] == '\0') {
    options.logger.log<Log_level::DEBUG>(
        11252, "LDAP server host is not set, Skip LDAP connection creation.");
    log_ldap_error(options.logger, 11802, Log_level::DEBUG, 0);
    return true;
  }
  std::string log_url = connection_log_url(options);
  options.logger.log<Log_level::DEBUG>(11252, log_url.c_str());

  std::vector<Ldap_server_entry> entries;
  bool unreadable = read_server_entries(options, entries);
  if (!unreadable && entries.empty() && has_discovery_entry(options.host)) {
    options.logger.log<Log_level::ERROR>(
        11802,
        ": no server is known for LDAP server host; the DNS SRV lookup of "
        "its entries failed or found no record");
    return true;
  }
  if (unreadable && has_discovery_entry(options.host)) {
    options.logger.log<Log_level::ERROR>(
        11802,
        ": LDAP server host holds a DNS SRV entry without a valid domain "
        "(an entry without one takes the DC= parts of bind_base_dn)");
    return true;
  }
  if (unreadable || entries.empty()) {
    options.logger.log<Log_level::DEBUG>(
        11252,
        "LDAP server host holds characters that are not part of a host "
        "name, address, port or scheme; no connection is made.");
    log_ldap_error(options.logger, 11802, Log_level::DEBUG, 0);
    return true;
  }
  // Every server failed: the names that listed them are looked up again
  // (in the background, never on this thread).
  auto look_again = [&entries] {
    for (const Ldap_server_entry &entry : entries)
      if (!entry.srv_name.empty())
        note_discovered_servers_failed(entry.srv_name);
  };
  // Servers that failed lately rest: they are tried after all the others.
  // A server whose rest is over is probed in its listed place by the one
  // connection that claims it; for the others it still rests until the
  // probe ends. A login passes over the servers that have already let a
  // time limit pass during it.
  struct Attempt {
    const Ldap_server_entry *entry;
    Server_probe probe;
  };
  std::vector<Attempt> order;
  std::vector<Attempt> resting;
  const Ldap_server_entry *passed_over = nullptr;
  for (const Ldap_server_entry &entry : entries) {
    if (options.skip_unanswered_since &&
        went_unanswered_since(entry.url, *options.skip_unanswered_since)) {
      std::string text = "LDAP server " + entry.url +
                         " gave no answer within " +
                         std::to_string(options.time_limit) +
                         " s during this login; it is not tried again.";
      options.logger.log<Log_level::INFO>(11252, text.c_str());
      if (passed_over == nullptr) passed_over = &entry;
      continue;
    }
    Attempt attempt{&entry, {}};
    bool rests = attempt.probe.rests(entry.url);
    if (rests && entries.size() > 1)
      log_resting_server(options.logger, entry.url);
    (rests ? resting : order).push_back(std::move(attempt));
  }
  for (Attempt &attempt : resting) order.push_back(std::move(attempt));
  if (order.empty()) {
    // Every entry was passed over: the failure names the first of them.
    connection->url = passed_over->url;
    log_ldap_error(options.logger, 11802, Log_level::ERROR, 0, connection);
    look_again();
    return true;
  }

  for (std::size_t i = 0; i < order.size(); ++i) {
    const Ldap_server_entry &entry = *order[i].entry;
    if (order[i].probe.held()) {
      std::string text = "LDAP server " + entry.url + " has rested " +
                         std::to_string(SERVER_REST_TIME.count()) +
                         " s; this connection probes it, the others pass it "
                         "over until it answers or fails again.";
      options.logger.log<Log_level::INFO>(11252, text.c_str());
    }
    auto started = std::chrono::steady_clock::now();
    int rc = open_server(options, entry, connection);
    // After TLS, so that the service account's password is never sent in
    // the clear over a connection that is to use TLS.
    if (is_ldap_success(rc)) rc = prove_server_answers(options, connection);
    if (is_ldap_success(rc)) {
      if (mark_server_up(entry.url)) {
        std::string text = "LDAP server " + entry.url +
                           " answers again; it is tried in its listed place.";
        options.logger.log<Log_level::INFO>(11252, text.c_str());
      }
      return false;
    }
    // Nothing came back within the time limit: an operation timed out, the
    // TLS handshake stalled, or the connect itself took the whole limit.
    bool unanswered = is_time_out(rc) || connection->socket_stalled ||
                      std::chrono::steady_clock::now() - started >=
                          std::chrono::seconds(options.time_limit);
    bool tls_failed = !unanswered && (connection->tls_failed ||
                                      connection->tls_handshake_started);
    connection->tls_failed = tls_failed;
    std::string text = ldap_error_text(rc, connection);
    if (unanswered)
      text += "; no answer came from the server within " +
              std::to_string(options.time_limit) + " s";
    else if (connection->tls_handshake_started)
      text +=
          "; the server answered but the TLS session failed: check "
          "dirgate_ca_path and the server's certificate";
    else if (tls_failed)
      text +=
          "; no TLS session could be set up: check dirgate_ca_path (the CA "
          "file or folder must be readable and hold the directory's CA)";
    options.logger.log<Log_level::ERROR>(11802, text.c_str());
    connection->close();  // url still names the server last tried
    // A setting the library refuses fails the same way on every server.
    if (!is_connection_failure(rc) && !tls_failed) return true;
    // A TLS failure is the settings' or the certificate's: the server
    // answered, so it does not rest, and the next server may fit them.
    if (!tls_failed) mark_server_down(entry.url, unanswered, rc);
    if (i + 1 < order.size()) {
      std::string text = "LDAP server " + entry.url + " failed (" +
                         ldap_err2string(rc) + "), trying the next server.";
      options.logger.log<Log_level::WARNING>(11252, text.c_str());
    }
  }
  look_again();
  return true;
}

bool start_tls(const Ldap_connection_options &options,
               Ldap_connection *connection) {
  if (connection == nullptr || connection->handle == nullptr) {
    log_ldap_error(options.logger, 11803, Log_level::ERROR, 0);
    return true;
  }
  int rc = ldap_start_tls_s(connection->handle, nullptr, nullptr);
  if (!is_ldap_success(rc)) {
    log_ldap_error(options.logger, 11803, Log_level::ERROR, rc);
    return true;
  }
  return false;
}

namespace {

void write_ldap_error(Logger_server &logger, const Log_message &message,
                      Log_level level, const std::string &text) {
  const char *argument = text.c_str();
  switch (level) {
    case Log_level::ERROR:
      logger.log<Log_level::ERROR>(message, argument);
      break;
    case Log_level::WARNING:
      logger.log<Log_level::WARNING>(message, argument);
      break;
    case Log_level::INFO:
      logger.log<Log_level::INFO>(message, argument);
      break;
    case Log_level::DEBUG:
      logger.log<Log_level::DEBUG>(message, argument);
      break;
  }
}

}  // namespace

std::string ldap_error_text(int rc, const Ldap_connection *connection) {
  std::string text;
  if (reports_ldap_error(rc)) {
    text = " LDAP error: ";
    text += ldap_err2string(rc);
  }
  if (connection == nullptr || connection->url.empty()) return text;
  text += " (" + connection->url;
  char *diagnostic = nullptr;
  if (connection->handle != nullptr &&
      is_option_success(ldap_get_option(
          connection->handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic)) &&
      diagnostic != nullptr) {
    if (*diagnostic != '\0') text += std::string(": ") + diagnostic;
    ldap_memfree(diagnostic);
  }
  text += ")";
  return text;
}

void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc) {
  write_ldap_error(logger, message, level, ldap_error_text(rc, nullptr));
}

void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc, const Ldap_connection *connection) {
  write_ldap_error(logger, message, level, ldap_error_text(rc, connection));
}
