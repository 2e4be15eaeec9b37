// Opening a directory connection: the handle's settings, TLS and its
// bounded socket waits, the first bind that proves the server, and the walk
// over the listed servers.
#include "connection_open.h"

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "server_discovery.h"
#include "server_health.h"

namespace dirgate {

namespace {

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
 * that is wiped after the bind. Fails (SERVER_PROOF, with the bind's code)
 * only when the failure was at the connection level. */
Status prove_server_answers(const Ldap_connection_options &options,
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
    options.health.note_service_bind(connection->url, generation, false);
    return Status::success();
  }
  if (is_connection_failure(rc))
    return Status::failure(Failed_step::SERVER_PROOF, rc);
  options.health.note_service_bind(connection->url, generation, true);
  // The server answered: it is up. The login's own bind as the service
  // account meets the refusal again and says what to check.
  std::string text = "LDAP server " + connection->url +
                     " answered the first bind of a new connection with \"" +
                     ldap_err2string(rc) + "\"; the server counts as up.";
  options.logger.log<Log_level::DEBUG>(11252, text.c_str());
  return Status::success();
}

}  // namespace

Status open_server(const Ldap_connection_options &options,
                   const Ldap_server_entry &entry,
                   Ldap_connection *connection) {
  // A failed step's code; a call that failed with a success code fails as
  // a bad parameter.
  auto failed = [connection](int rc) {
    return Status::failure(
        connection->tls_failed ? Failed_step::TLS : Failed_step::CONNECT,
        is_ldap_success(rc) ? LDAP_PARAM_ERROR : rc);
  };
  if (entry.ldaps) options.logger.log<Log_level::DEBUG>(13339);
  LDAP *ld = nullptr;
  if (!is_ldap_success(ldap_initialize(&ld, entry.url.c_str())) ||
      ld == nullptr) {
    log_ldap_error(options.logger, 11802, Log_level::ERROR, 0);
    return Status::failure(Failed_step::CONNECT, LDAP_PARAM_ERROR);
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
    return failed(rc);
  if (use_tls) {
    // A context the library cannot build (a CA file or folder it cannot
    // read) fails every server alike: a TLS failure, not a server's.
    if (!is_ldap_success(rc = set_tls_options(ld, options))) {
      connection->tls_failed = true;
      return failed(rc);
    }
    if (!is_ldap_success(rc = ldap_set_option(
                             ld, LDAP_OPT_X_TLS_CONNECT_CB,
                             reinterpret_cast<void *>(note_tls_handshake))) ||
        !is_ldap_success(
            rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_ARG, connection)))
      return failed(rc);
  }
  if (!is_ldap_success(rc = ldap_connect(ld))) return failed(rc);
  if (options.tls) {
    if (entry.ldaps) {
      options.logger.log<Log_level::DEBUG>(
          11252,
          "Connection already speaks LDAP over TLS, StartTLS is not run.");
    } else {
      options.logger.log<Log_level::INFO>(11747);
      // A refused or failed TLS session fails this server's connection
      // (without a rest): the next server may have the right certificate.
      if (!start_tls(options, connection).ok()) {
        connection->tls_failed = true;
        return Status::failure(Failed_step::TLS, LDAP_CONNECT_ERROR);
      }
    }
  }
  return Status::success();
}

Status connect_ldap(const Ldap_connection_options &options,
                    Ldap_connection *connection) {
  if (connection == nullptr || connection->handle != nullptr) {
    log_ldap_error(options.logger, 11802, Log_level::DEBUG, 0);
    return Status::failure(Failed_step::OTHER);
  }
  if (options.host[0] == '\0') {
    options.logger.log<Log_level::DEBUG>(
        11252, "LDAP server host is not set, Skip LDAP connection creation.");
    log_ldap_error(options.logger, 11802, Log_level::DEBUG, 0);
    return Status::failure(Failed_step::SETTINGS);
  }
  std::string log_url = connection_log_url(options);
  options.logger.log<Log_level::DEBUG>(11252, log_url.c_str());

  std::vector<Ldap_server_entry> entries;
  bool unreadable = !read_server_entries(options, entries).ok();
  if (!unreadable && entries.empty() && has_discovery_entry(options.host)) {
    options.logger.log<Log_level::ERROR>(
        11802,
        ": no server is known for LDAP server host; the DNS SRV lookup of "
        "its entries failed or found no record");
    return Status::failure(Failed_step::DISCOVERY);
  }
  if (unreadable && has_discovery_entry(options.host)) {
    options.logger.log<Log_level::ERROR>(
        11802,
        ": LDAP server host holds a DNS SRV entry without a valid domain "
        "(an entry without one takes the DC= parts of bind_base_dn)");
    return Status::failure(Failed_step::SETTINGS);
  }
  if (unreadable || entries.empty()) {
    options.logger.log<Log_level::DEBUG>(
        11252,
        "LDAP server host holds characters that are not part of a host "
        "name, address, port or scheme; no connection is made.");
    log_ldap_error(options.logger, 11802, Log_level::DEBUG, 0);
    return Status::failure(Failed_step::SETTINGS);
  }
  // Every server failed: the names that listed them are looked up again
  // (in the background, never on this thread).
  auto look_again = [&entries, &options] {
    for (const Ldap_server_entry &entry : entries)
      if (!entry.srv_name.empty())
        options.discovery.note_servers_failed(entry.srv_name);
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
        options.health.went_unanswered_since(entry.url,
                                             *options.skip_unanswered_since)) {
      std::string text = "LDAP server " + entry.url +
                         " gave no answer within " +
                         std::to_string(options.time_limit) +
                         " s during this login; it is not tried again.";
      options.logger.log<Log_level::INFO>(11252, text.c_str());
      if (passed_over == nullptr) passed_over = &entry;
      continue;
    }
    Attempt attempt{&entry, Server_probe(options.health)};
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
    return Status::failure(Failed_step::CONNECT);
  }

  Status last = Status::failure(Failed_step::CONNECT);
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
    Status opened = open_server(options, entry, connection);
    // After TLS, so that the service account's password is never sent in
    // the clear over a connection that is to use TLS.
    if (opened.ok()) opened = prove_server_answers(options, connection);
    if (opened.ok()) {
      if (options.health.mark_up(entry.url)) {
        std::string text = "LDAP server " + entry.url +
                           " answers again; it is tried in its listed place.";
        options.logger.log<Log_level::INFO>(11252, text.c_str());
      }
      return Status::success();
    }
    int rc = opened.ldap_rc();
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
    last = Status::failure(tls_failed ? Failed_step::TLS : Failed_step::CONNECT,
                           rc);
    if (!is_connection_failure(rc) && !tls_failed) return last;
    // A TLS failure is the settings' or the certificate's: the server
    // answered, so it does not rest, and the next server may fit them.
    if (!tls_failed) options.health.mark_down(entry.url, unanswered, rc);
    if (i + 1 < order.size()) {
      std::string text = "LDAP server " + entry.url + " failed (" +
                         ldap_err2string(rc) + "), trying the next server.";
      options.logger.log<Log_level::WARNING>(11252, text.c_str());
    }
  }
  look_again();
  return last;
}

Status start_tls(const Ldap_connection_options &options,
                 Ldap_connection *connection) {
  if (connection == nullptr || connection->handle == nullptr) {
    log_ldap_error(options.logger, 11803, Log_level::ERROR, 0);
    return Status::failure(Failed_step::TLS);
  }
  int rc = ldap_start_tls_s(connection->handle, nullptr, nullptr);
  if (!is_ldap_success(rc)) {
    log_ldap_error(options.logger, 11803, Log_level::ERROR, rc);
    return Status::failure(Failed_step::TLS, rc);
  }
  return Status::success();
}

}  // namespace dirgate
