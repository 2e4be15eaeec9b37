/* A connection to the directory server: the settings one is made from
 * (Ldap_connection_options), one client handle (Ldap_connection), and the
 * pool's unit, a searching handle with the password checker beside it
 * (Pooled_connection).
 *
 * A connection is never repaired in place: when opening fails, the caller
 * closes (deletes) the half-made connection; recovery is done one level up,
 * by re-initialising the pool. How a handle is opened, configured and
 * proved is connection_open.h's; which servers `host` names is
 * server_list.h's; which of them rest is server_health.h's.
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

namespace dirgate {

class Ldap_config;
class Server_health;
class Server_discovery;
struct Statistics;
struct Connection_records;

struct Ldap_connection_options {
  /* Takes a snapshot of the connection settings of `config` under its read
   * lock (and writes debug message 11784 to `logger`). Whatever opens a
   * connection from the snapshot logs to `logger`, records how servers
   * fared, reads discovered servers and counts in `records`; all three must
   * outlive it. */
  Ldap_connection_options(const Ldap_config &config, Logger_server &logger,
                          Connection_records &records);

  Logger_server &logger;
  /* The store the options come from, which outlives them; the service
   * credentials are read from it when a new connection is proved, and are
   * never kept here. */
  const Ldap_config &config;
  /* Which servers failed lately (server_health.h). */
  Server_health &health;
  /* The servers DNS SRV records list (server_discovery.h). */
  Server_discovery &discovery;
  /* The counters of the status variables (statistics.h). */
  Statistics &statistics;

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

/* The entries of a server_host text: the runs of characters between
 * blanks and tabs, in order. The views point into `text`. */
std::vector<std::string_view> split_hosts(const char *text);

/* One client handle. Deleting the object closes the handle. Not movable:
 * the handle keeps pointers into the object (socket_waits). */
struct Ldap_connection {
  Ldap_connection() = default;
  ~Ldap_connection() { close(); }
  Ldap_connection(const Ldap_connection &) = delete;
  Ldap_connection &operator=(const Ldap_connection &) = delete;

  /* Unbinds and frees the handle, if any; the object stays reusable. */
  void close();

  LDAP *handle = nullptr; /* null while not opened */
  char id[50] = {};       /* tells connections apart in log lines */
  /* The server the handle was opened to, e.g. "ldaps://dc1:636"; after a
   * failed connect_ldap, the server tried last. */
  std::string url;
  /* The handle speaks LDAP over TLS from the first byte (ldaps). */
  bool ldaps = false;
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
   * handshake (connection_open.cc); the handle keeps a pointer to it and to
   * this object, so both live in the object the handle belongs to. */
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

/* One connection of the pool: owned by the pool's idle stack, by the loan
 * of the one login it is lent to, or by the pool's code opening it; handed
 * between them as a Pooled_connection_ptr. Deleting it closes both
 * handles. */
struct Pooled_connection {
  Pooled_connection() = default;
  Pooled_connection(const Pooled_connection &) = delete;
  Pooled_connection &operator=(const Pooled_connection &) = delete;

  /* The handle the searches run on, bound as the service account. */
  Ldap_connection connection;
  /* The second handle, to the same server, on which the users' passwords
   * are checked: a user's bind never lands on `connection`, which so stays
   * bound as the service account for every search. Nothing is ever searched
   * on this one. Null until the first login that needs it opens it
   * (open_server, without a bind of its own); a login that finds its
   * server gone drops it, and the next one opens it again. */
  std::unique_ptr<Ldap_connection> password_checker;
  /* The start of the pool this connection was opened for; one that comes
   * back after the pool was rebuilt is closed. */
  std::uint64_t pool_generation = 0;
};
using Pooled_connection_ptr = std::unique_ptr<Pooled_connection>;

}  // namespace dirgate

#endif
