/* Connections to the directory server: the settings one is made from, the
 * open handle, and the operation that opens and configures it.
 *
 * A connection is never repaired in place: when opening fails, the caller
 * closes (deletes) the half-made connection; recovery is done one level up,
 * by re-initialising the pool.
 *
 * Every handle is configured, in this order: protocol version 3, the time
 * limit, the size limit, referrals on or off, a network time-out for
 * connecting and a time-out for every synchronous operation (both
 * `time_limit` seconds, so an unresponsive directory cannot hold a client's
 * thread forever), the TLS settings when the connection is to use TLS (the
 * CA from `ca_path` with certificate verification demanded and a fresh TLS
 * context), then the connection itself; StartTLS follows when `tls` is set.
 * A connection with `tls` set is encrypted and verified or it fails: it
 * never falls back to an unverified or plain connection.
 *
 * Ports 636 and 3269 speak LDAP over TLS from the first byte ("ldaps");
 * StartTLS is then not run again.
 *
 * `host` may name several servers separated by blanks, each optionally
 * "host:port"; the client library tries them in order. A host without its
 * own port gets `port`.
 */
#ifndef DIRGATE_CONNECTION_H
#define DIRGATE_CONNECTION_H

#include <ldap.h>

#include <cstdint>
#include <string>

struct Ldap_connection_options {
  /* Takes a snapshot of the connection settings of g_ldap_config under its
   * read lock (and writes debug message 11784). */
  Ldap_connection_options();

  char host[1024]; /* as configured in server_host */
  int32_t port = 389;
  char ca_path[1024];            /* empty: the library's TLS defaults */
  bool tls = false;              /* run StartTLS after connecting */
  bool referral = false;         /* let the library chase referrals */
  int32_t time_limit = 5;        /* seconds: server time limit and time-outs */
  bool omit_port_in_url = false; /* set for a private server: the logged URL
                                    shows the host text without the port */
};

/* One client handle; on the heap, owned by whoever holds the pointer (the
 * pool's idle stack, one login's object, or the code opening it). Deleting
 * the object closes the handle. */
struct Ldap_connection {
  Ldap_connection() = default;
  ~Ldap_connection() { close(); }
  Ldap_connection(const Ldap_connection &) = delete;
  Ldap_connection &operator=(const Ldap_connection &) = delete;

  /* Unbinds and frees the handle, if any; the object stays reusable. */
  void close();

  LDAP *handle = nullptr; /* null while not opened */
  char id[50] = {};       /* tells connections apart in log lines */
  /* The start of the pool this connection was opened for (set by the
   * pool); one that comes back after the pool was rebuilt is closed. */
  std::uint64_t pool_generation = 0;
};

/* Opens and configures a handle into `connection`, which must exist and have
 * no handle. Returns true on failure; a handle created before the failure is
 * left in the connection for the caller to close. Thread-safe for distinct
 * connections. */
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

/* Logs `message` at `level` (0 debug, 1 info, 2 warning, 3 error, anything
 * else info) with one text argument: " LDAP error: <library text>" for a
 * non-zero `rc`, the empty text for 0. */
void log_ldap_error(int message, int level, int rc);

/* Result codes that count as success: LDAP_SUCCESS and
 * LDAP_SASL_BIND_IN_PROGRESS. */
inline bool is_ldap_success(int rc) { return rc == 0 || rc == 14; }

/* The URL list handed to the client library and the URL text logged for a
 * connection attempt (exposed for tests). */
std::string connection_url_list(const Ldap_connection_options &options);
std::string connection_log_url(const Ldap_connection_options &options);

#endif
