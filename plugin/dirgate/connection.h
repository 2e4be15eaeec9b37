/* Connections to the directory server: the settings one is made from, the
 * open handle, and the operation that opens and configures it.
 *
 * A connection is never repaired in place: when opening fails, the caller
 * closes (deletes) the half-made connection; recovery is done one level up,
 * by re-initialising the pool.
 *
 * Every handle is configured, in this order: protocol version 3, the time
 * limit, the size limit, the library's own chase of referrals off (dirgate
 * follows them itself, subtree_search.h), a network time-out for
 * connecting and a time-out for every synchronous operation (both
 * `time_limit` seconds, so an unresponsive directory cannot hold a client's
 * thread forever), the TLS settings when the connection is to use TLS (the
 * CA from `ca_path` when set, certificate verification with the host name
 * demanded and a fresh TLS context, whatever the library's defaults, its
 * environment variables or ldap.conf say), then the connection itself;
 * StartTLS follows when `tls` is set. A connection with `tls` set is
 * encrypted and verified or it fails: it never falls back to an unverified
 * or plain connection.
 *
 * `host` may name several servers separated by blanks. Each entry is
 * "host", "host:port" or a URL "ldap://host[:port]" / "ldaps://host[:port]";
 * a plain host gets `port`, a URL without a port its scheme's standard port
 * (389, 636). The scheme is chosen per entry: "ldaps://", or port 636 or
 * 3269, speaks LDAP over TLS from the first byte (StartTLS is then not run
 * again); anything else is plain LDAP, with StartTLS when `tls` is set.
 *
 * A TLS handshake (ldaps, or after StartTLS) waits at most `time_limit`
 * seconds for each read or write of its socket: a server that stops
 * answering in the middle of one fails the connection like one that does
 * not answer at all, and the log says that no answer came within the limit.
 *
 * A connection counts as made only once the server has answered LDAP: after
 * the transport (and TLS) is up, the handle makes the bind a login would
 * make first, as the service account (bind_root_dn and bind_root_pwd, read
 * from the store at that moment), or anonymously when there is none. Any
 * answer to it (success or a refusal) proves the server; a time-out or a
 * lost connection fails the server like a refused connect. A successful
 * bind is remembered on the connection, so the login does not repeat it.
 * An accepted TCP connection alone proves nothing: a server that hangs
 * accepts those.
 *
 * The entries are tried in order, one handle each, until one connects. A
 * server that fails at the connection level (refused, unreachable, timed
 * out) is marked down and rests for 30 seconds: later
 * connections try it only after every other entry has failed. Logins mark
 * a server down too when a call on an open connection times out or finds
 * the server gone. A server that answers but with which no TLS session can
 * be made (a CA that does not fit, a certificate that names another host)
 * does not rest: the fault is in the settings or the certificate, and the
 * next connection after a fix must reach it at once. When a rest is over, the
 * first connection to come along probes the server in its listed place, and
 * every other one goes on treating it as resting until the probe ends
 * (answered: the server is up again; failed: a new rest begins), so a server
 * that still hangs costs one time limit per rest, not one per login.
 *
 * An entry may also name a domain whose DNS SRV records list the servers
 * ("dns-srv:DOMAIN", "ad-srv:DOMAIN", "gc-srv:DOMAIN", with "ldaps+" in
 * front for LDAP over TLS: server_discovery.h). It stands for the servers
 * found, in RFC 2782 order, each "ldap[s]://target:port" with the record's
 * host name, and they are tried and rest as listed ones do.
 */
#ifndef DIRGATE_CONNECTION_H
#define DIRGATE_CONNECTION_H

#include <ldap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap_result.h"
#include "log_server.h"

class Ldap_config;

struct Ldap_connection_options {
  /* Takes a snapshot of the connection settings of `config` under its read
   * lock (and writes debug message 11784 to `logger`). Whatever opens a
   * connection from the snapshot logs to `logger`, which must outlive it. */
  Ldap_connection_options(const Ldap_config &config, Logger_server &logger);

  Logger_server &logger;
  /* The store the options come from, which outlives them; the service
   * credentials are read from it when a new connection is proved, and are
   * never kept here. */
  const Ldap_config &config;

  char host[1024]; /* as configured in server_host */
  int32_t port = 389;
  char ca_path[1024];     /* empty: the library's CA defaults */
  bool tls = false;       /* run StartTLS after connecting */
  bool referral = false;  /* searches follow referrals */
  int32_t time_limit = 5; /* seconds: server time limit and time-outs */
  /* The domain of bind_base_dn's DC= parts, for an entry "dns-srv:" without
   * a domain of its own; set only when `host` holds such an entry. */
  std::string base_domain;
  bool omit_port_in_url = false; /* set for a private server: the logged URL
                                    shows the host text without the port */
  /* Set by a login for its own connections to the time it began: a server
   * that went without answering within the time limit since then (on this
   * login's or any other's connection) is not tried again, so that a login
   * spends at most one time limit on each listed server. Unset: every
   * entry may be tried. */
  std::optional<std::chrono::steady_clock::time_point> skip_unanswered_since;
};

/* One client handle; on the heap, owned by whoever holds the pointer (the
 * pool's idle stack, one login's object, or the code opening it). Deleting
 * the object closes the handle. */
struct Ldap_connection {
  Ldap_connection() = default;
  ~Ldap_connection() { close(); }
  Ldap_connection(const Ldap_connection &) = delete;
  Ldap_connection &operator=(const Ldap_connection &) = delete;

  /* Unbinds and frees the handle (and the password checker's), if any;
   * the object stays reusable. */
  void close();

  LDAP *handle = nullptr; /* null while not opened */
  char id[50] = {};       /* tells connections apart in log lines */
  /* The start of the pool this connection was opened for (set by the
   * pool); one that comes back after the pool was rebuilt is closed. */
  std::uint64_t pool_generation = 0;
  /* The server the handle was opened to, e.g. "ldaps://dc1:636"; after a
   * failed connect_ldap, the server tried last. */
  std::string url;
  /* The handle speaks LDAP over TLS from the first byte (ldaps). */
  bool ldaps = false;
  /* A pooled connection's second handle, to the same server, on which the
   * users' passwords are checked: a user's bind never lands on the handle
   * above, which so stays bound as the service account for every search.
   * Nothing is ever searched on this one. Opened by the first login that
   * needs it (open_server, without a bind of its own); closed with this
   * connection. */
  std::unique_ptr<Ldap_connection> password_checker;
  /* Set when a TLS session began to be negotiated with the server (its
   * socket was connected), so that a TLS failure reads apart from an
   * unreachable server. */
  bool tls_handshake_started = false;
  /* Set by connect_ldap when the server it tried last answered but no TLS
   * session could be made with it (the handle's TLS settings were refused,
   * or the session failed once negotiated): a fault of the certificate or
   * of ca_path, not of the server's reachability. */
  bool tls_failed = false;
  /* Searches on the handle follow the referrals they meet (the options'
   * `referral` when it was opened; subtree_search.h). */
  bool follow_referrals = false;
  /* The handle's connect callback, which bounds the socket waits of a TLS
   * handshake (connection.cc); the handle keeps a pointer to it and to this
   * object, so both live in the object the handle belongs to. */
  ldap_conncb socket_waits{};
  /* The longest wait for the socket in a TLS handshake, and whether one ran
   * out (the server sent nothing within it). Written by the socket layer on
   * the thread that uses the handle. */
  int socket_wait_limit_ms = 0;
  bool socket_stalled = false;

  /* The service account the handle is known to be bound as: its DN and the
   * generation of the service credentials (Ldap_config's
   * service_credentials_generation) the bind was made with. A bind as that
   * identity may then be skipped. Whoever binds as anyone else, or sees a
   * call on the handle fail, forgets it first; close() forgets it too. */
  void remember_service_bind(const std::string &dn, std::uint64_t generation);
  void forget_bind() { service_bound_ = false; }
  bool is_bound_as_service(const std::string &dn,
                           std::uint64_t generation) const {
    return service_bound_ && service_generation_ == generation &&
           service_dn_ == dn;
  }

 private:
  bool service_bound_ = false;
  std::string service_dn_;
  std::uint64_t service_generation_ = 0;
};

/* Opens and configures a handle into `connection`, which must exist and have
 * no handle, and proves it by the first bind (see above): on success the
 * handle is bound as the service account, which the connection remembers
 * when the bind succeeded. Reads the service credentials under the store's
 * read lock, so the caller must not hold LOCK_option. Returns true on
 * failure; a handle created before the failure is left in the connection
 * for the caller to close. Thread-safe for distinct connections. */
bool connect_ldap(const Ldap_connection_options &options,
                  Ldap_connection *connection);
/* The same, for callers that hold the options by pointer; null fails. */
inline bool connect_ldap(const Ldap_connection_options *options,
                         Ldap_connection *connection) {
  return options == nullptr || connect_ldap(*options, connection);
}

/* Runs StartTLS on the connection's handle; true on failure (logged as
 * message 11803 at error level). Used by connect_ldap. */
bool start_tls(const Ldap_connection_options &options,
               Ldap_connection *connection);

/* Logs `message` at `level` with one text argument: " LDAP error: <library
 * text>" for a non-zero `rc`, the empty text for 0. The line names the
 * caller's place. */
void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc);

/* As above, with the connection's server and the directory's own
 * diagnostic text (LDAP_OPT_DIAGNOSTIC_MESSAGE, e.g. Active Directory's
 * "data 52e") added: " LDAP error: <text> (<url>: <diagnostic>)". With
 * `rc` 0 and a connection the text names the server only. */
void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc, const Ldap_connection *connection);
/* The text log_ldap_error writes for that connection and code. */
std::string ldap_error_text(int rc, const Ldap_connection *connection);

/* The entries of a server_host text: the runs of characters between
 * blanks and tabs, in order. The views point into `text`. */
std::vector<std::string_view> split_hosts(const char *text);

/* One entry of `host` resolved: the URL a handle is opened with. */
struct Ldap_server_entry {
  std::string url;
  bool ldaps = false;
  /* For a server found through DNS: the entry that found it, as written,
   * and the name whose records list it; empty for a listed server. */
  std::string discovered_by = {};
  std::string srv_name = {};
};
/* Why one entry of a server_host text cannot be used (a scheme other than
 * ldap:// and ldaps://, a path, query, user or other text that is no part of
 * a host name or address, a port outside 1 to 65535, a discovery entry whose
 * domain is not one); empty when it can. Checks the text alone: no name is
 * looked up. */
std::string unusable_server_entry(std::string_view entry);

/* Reads the entries of options.host into `entries`, in order, a discovery
 * entry replaced by the servers its records list now, looked up only when
 * no list is known for it (server_discovery.h). Returns true (failure) when
 * one holds characters that are not part of a host name, address, port or
 * scheme, or names a domain that is not one. */
bool read_server_entries(const Ldap_connection_options &options,
                         std::vector<Ldap_server_entry> &entries);

/* The servers options.host names, as read_server_entries reads them but
 * without any lookup: a discovery entry stands for the servers its last
 * list found (none while no list is known), in the records' order. What a
 * referral may lead to is checked against these. */
bool read_named_servers(const Ldap_connection_options &options,
                        std::vector<Ldap_server_entry> &entries);

/* Looks up, now, the SRV records of every discovery entry of options.host
 * (a start of the pool does); logs what each lookup found, or a warning
 * when it failed and the list found before is kept. */
void look_up_discovered_servers(const Ldap_connection_options &options);

/* The URL of one server entry as `options` would open it; empty when the
 * entry is not a valid host, address, port or scheme. */
std::string server_url(const char *entry,
                       const Ldap_connection_options &options);

/* Opens and configures one handle to `entry` alone into `connection`,
 * which must have no handle, as connect_ldap does for each server it tries
 * (with `options` for everything but the server), without trying another
 * server, without the bind by which connect_ldap proves that the server
 * answers, and without marking the server down or up. For a server that a
 * referral names: whoever opens it decides whom it binds as. Returns the LDAP
 * code of the step that failed, 0 on success; a handle made before a failure
 * stays in the connection for the caller to close. */
int open_server(const Ldap_connection_options &options,
                const Ldap_server_entry &entry, Ldap_connection *connection);

/* How long a server that failed at the connection level is skipped. */
inline constexpr std::chrono::seconds SERVER_REST_TIME{30};

/* The process-wide record of servers that failed lately, by URL. Every
 * function here is thread-safe; none does I/O under the record's lock. */

/* Records a connection-level failure of `url` now: its rest (re)starts and
 * a probe of it, if one ran, is over. `unanswered`: the server let the time
 * limit pass without an answer (see skip_unanswered_since). `rc`: the LDAP
 * code the failure came with (0: not known). */
void mark_server_down(const std::string &url, bool unanswered = false,
                      int rc = 0);
/* Each entry of options.host with its standing, for people to read:
 * "ldap://a:389 answering; ldap://b:389 resting 12 s (Can't contact LDAP
 * server)". A server that has not failed lately reads "answering" (or
 * "service bind refused", see note_service_bind), one whose
 * rest is over "due for a probe" or "being probed". A discovery entry reads
 * as the entry and the servers its last list names, in the records' order,
 * "dns-srv:quarn.test: ldap://a:389 answering, ldap://b:389 answering", or
 * "dns-srv:quarn.test: no server known (why)"; no lookup is made for it.
 * Empty when the entries cannot be read. */
std::string describe_servers(const Ldap_connection_options &options,
                             std::chrono::steady_clock::time_point now =
                                 std::chrono::steady_clock::now());
/* Records how the service bind on `url` came out (refused or accepted),
 * made with the service credentials of `generation`: describe_servers
 * shows a server whose bind the current credentials were refused as
 * "service bind refused". Made by the first bind of every new connection
 * and by dirgate_check. */
void note_service_bind(const std::string &url, std::uint64_t generation,
                       bool refused);
/* Ends every rest and probe: each server is tried in its listed place
 * again. For a change of the connection settings, after which a server's
 * old failure says nothing about the next connection. */
void end_server_rests();
/* Records that `url` answered: it leaves the record (a probe of it is over).
 * Returns true when it was in the record, i.e. it had failed. */
bool mark_server_up(const std::string &url);

enum class Server_standing {
  UP,        /* not failed lately: tried in its listed place */
  RESTING,   /* failed less than SERVER_REST_TIME ago: tried last */
  PROBE_DUE, /* its rest is over and nobody probes it: whoever tries it
                next probes it, in its listed place */
  PROBING    /* its rest is over and a connection probes it: the others
                treat it as resting until the probe ends */
};
Server_standing server_standing(const std::string &url,
                                std::chrono::steady_clock::time_point now =
                                    std::chrono::steady_clock::now());
/* True while `url` rests or another connection probes it. */
bool is_server_down(const std::string &url,
                    std::chrono::steady_clock::time_point now =
                        std::chrono::steady_clock::now());
/* True when `url` last failed at or after `since` by letting the time limit
 * pass without an answer. */
bool went_unanswered_since(const std::string &url,
                           std::chrono::steady_clock::time_point since);

/* The claim to probe one server whose rest is over. At most one claim per
 * server exists at a time. It ends when the probe's outcome is recorded
 * (mark_server_up or mark_server_down, by anyone) or, at the latest, when
 * the object goes: a probe that ended without an outcome leaves the server
 * due for the next one. Move-only; owned by the code that probes. */
class Server_probe {
 public:
  Server_probe() = default;
  ~Server_probe() { release(); }
  Server_probe(Server_probe &&other) noexcept { take(other); }
  Server_probe &operator=(Server_probe &&other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Server_probe(const Server_probe &) = delete;
  Server_probe &operator=(const Server_probe &) = delete;

  /* Whether the server is tried as resting by a caller about to try `url`:
   * true while it rests or another caller probes it. When its rest is over
   * and nobody probes it, this caller gets the claim (held() turns true) and
   * the answer is false. An earlier claim held here is ended first. */
  bool rests(const std::string &url, std::chrono::steady_clock::time_point now =
                                         std::chrono::steady_clock::now());
  bool held() const { return number_ != 0; }
  /* Ends the claim when it is still the server's; nothing otherwise. */
  void release() noexcept;

 private:
  void take(Server_probe &other) {
    url_ = std::move(other.url_);
    number_ = other.number_;
    other.number_ = 0;
  }

  std::string url_;
  std::uint64_t number_ = 0; /* 0: no claim */
};

/* Writes the debug line saying that `url` rests and is tried last, as
 * logged from the caller's place. */
void log_resting_server(Logger_server &logger, const std::string &url,
                        Log_place where = Log_place::current());

/* The URL list handed to the client library and the URL text logged for a
 * connection attempt (exposed for tests). */
std::string connection_url_list(const Ldap_connection_options &options);
std::string connection_log_url(const Ldap_connection_options &options);

#endif
