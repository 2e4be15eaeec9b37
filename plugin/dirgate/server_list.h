/* The servers a server_host text names, and the URLs they are opened with.
 *
 * `host` may name several servers separated by blanks. Each entry is
 * "host", "host:port" or a URL "ldap://host[:port]" / "ldaps://host[:port]";
 * a plain host gets `port`, a URL without a port its scheme's standard port
 * (389, 636). The scheme is chosen per entry: "ldaps://", or port 636 or
 * 3269, speaks LDAP over TLS from the first byte (StartTLS is then not run
 * again); anything else is plain LDAP, with StartTLS when `tls` is set.
 *
 * An entry may also name a domain whose DNS SRV records list the servers
 * ("dns-srv:DOMAIN", "ad-srv:DOMAIN", "gc-srv:DOMAIN", with "ldaps+" in
 * front for LDAP over TLS: server_discovery.h). It stands for the servers
 * found, in RFC 2782 order, each "ldap[s]://target:port" with the record's
 * host name, and they are tried and rest as listed ones do. The lists are
 * read from the options' discovery record.
 *
 * Every function here is thread-safe.
 */
#ifndef DIRGATE_SERVER_LIST_H
#define DIRGATE_SERVER_LIST_H

#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "status.h"

namespace dirgate {

/* True when one entry of `host` names a domain (a discovery entry). */
bool has_discovery_entry(const char *host);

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
 * no list is known for it (server_discovery.h). Fails (SETTINGS) when one
 * holds characters that are not part of a host name, address, port or
 * scheme, or names a domain that is not one. */
Status read_server_entries(const Ldap_connection_options &options,
                           std::vector<Ldap_server_entry> &entries);

/* The servers options.host names, as read_server_entries reads them but
 * without any lookup: a discovery entry stands for the servers its last
 * list found (none while no list is known), in the records' order. What a
 * referral may lead to is checked against these. */
Status read_named_servers(const Ldap_connection_options &options,
                          std::vector<Ldap_server_entry> &entries);

/* Looks up, now, the SRV records of every discovery entry of options.host
 * (a start of the pool does); logs what each lookup found, or a warning
 * when it failed and the list found before is kept. */
void look_up_discovered_servers(const Ldap_connection_options &options);

/* The URL of one server entry as `options` would open it; empty when the
 * entry is not a valid host, address, port or scheme. */
std::string server_url(const char *entry,
                       const Ldap_connection_options &options);

/* The URL list handed to the client library and the URL text logged for a
 * connection attempt (exposed for tests). */
std::string connection_url_list(const Ldap_connection_options &options);
std::string connection_log_url(const Ldap_connection_options &options);

/* Each entry of options.host with its standing in options.health, for
 * people to read: "ldap://a:389 answering; ldap://b:389 resting 12 s (Can't
 * contact LDAP server)". A server that has not failed lately reads
 * "answering" (or "service bind refused", see note_service_bind), one whose
 * rest is over "due for a probe" or "being probed". A discovery entry reads
 * as the entry and the servers its last list names, in the records' order,
 * "dns-srv:quarn.test: ldap://a:389 answering, ldap://b:389 answering", or
 * "dns-srv:quarn.test: no server known (why)"; no lookup is made for it.
 * Empty when the entries cannot be read. */
std::string describe_servers(const Ldap_connection_options &options,
                             std::chrono::steady_clock::time_point now =
                                 std::chrono::steady_clock::now());

}  // namespace dirgate

#endif
