/* Opening a connection to the directory: configuring a handle, TLS, and the
 * first bind that proves the server answers.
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
 * The entries of `host` (server_list.h) are tried in order, one handle
 * each, until one connects; servers that failed lately rest and are tried
 * last, and a rested one is probed by one connection at a time
 * (server_health.h).
 */
#ifndef DIRGATE_CONNECTION_OPEN_H
#define DIRGATE_CONNECTION_OPEN_H

#include "connection.h"
#include "server_list.h"
#include "status.h"

namespace dirgate {

/* Opens and configures a handle into `connection`, which must exist and have
 * no handle, and proves it by the first bind (see above): on success the
 * handle is bound as the service account, which the connection remembers
 * when the bind succeeded. Reads the service credentials under the store's
 * read lock, so the caller must not hold LOCK_option. Fails with the step
 * that failed (SETTINGS: server_host names no usable server; DISCOVERY: no
 * server is known for its DNS SRV entries; TLS: the server tried last
 * answered but no TLS session could be made, as connection->tls_failed
 * says; CONNECT: anything else) and the LDAP code of the last attempt; a
 * handle created before the failure is left in the connection for the
 * caller to close. Thread-safe for distinct connections. */
Status connect_ldap(const Ldap_connection_options &options,
                    Ldap_connection *connection);

/* Runs StartTLS on the connection's handle (logged as message 11803 at
 * error level when it fails, with TLS). Used by connect_ldap. */
Status start_tls(const Ldap_connection_options &options,
                 Ldap_connection *connection);

/* Opens and configures one handle to `entry` alone into `connection`,
 * which must have no handle, as connect_ldap does for each server it tries
 * (with `options` for everything but the server), without trying another
 * server, without the bind by which connect_ldap proves that the server
 * answers, and without marking the server down or up. For a server that a
 * referral names: whoever opens it decides whom it binds as. Fails with
 * the LDAP code of the step that failed (TLS when the TLS settings or
 * session failed, CONNECT otherwise); a handle made before a failure stays
 * in the connection for the caller to close. */
Status open_server(const Ldap_connection_options &options,
                   const Ldap_server_entry &entry, Ldap_connection *connection);

}  // namespace dirgate

#endif
