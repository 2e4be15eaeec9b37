/* One subtree search on an open connection, the referrals it follows, and
 * owners for what the client library hands back from it.
 *
 * Every library resource has an owner from the line that receives it: the
 * result chain (ldap_msgfree), texts the library allocates (ldap_memfree),
 * the attribute cursor (ber_free) and value arrays (ldap_value_free_len).
 *
 * Referrals. The library never chases a referral itself (connection.h):
 * the search reads its own server's answer in full, and then, when the
 * connection follows referrals, follows each continuation reference (and a
 * referral of the whole base) on a connection of its own, one step deep.
 * Where a referral may lead, and as whom:
 *   - only to a server the settings name: one that server_host lists, or
 *     one that a dns-srv:, ad-srv: or gc-srv: entry's last lookup found
 *     (no lookup is made for a referral), with the same host and port as
 *     dirgate writes them; a referral to any other server is dropped before
 *     anything is sent to it, whatever its certificate proves;
 *   - over TLS when the referral (ldaps://) or the matching entry (ldaps,
 *     port 636 or 3269) speaks TLS from the first byte, otherwise with
 *     StartTLS when `tls` is set; the certificate is checked against
 *     ca_path for the host name the referral gives. A plain ldap:// one is
 *     never followed from a connection that uses TLS, so that nothing the
 *     search sends goes in the clear;
 *   - a search bound as the service account follows bound as it; any other
 *     search (anonymous, or bound as the user) follows anonymously: the
 *     user's password is never sent on a referral.
 * A referral that is not followed, or whose connection, bind or search
 * fails, is dropped with one warning that names its URL and the reason,
 * and changes nothing else: the search keeps its own server's entries and
 * code; none of the dropped referral's entries count. The entries of a
 * referral that was followed are added to them.
 *
 * Runs on the thread that holds the connection; nothing here takes a lock
 * but the configuration's read lock, once, when a referral is followed.
 */
#ifndef DIRGATE_SUBTREE_SEARCH_H
#define DIRGATE_SUBTREE_SEARCH_H

#include <ldap.h>

#include <memory>
#include <string>
#include <string_view>

#include "status.h"

namespace dirgate {

class Ldap_config;
class Logger_server;
struct Connection_records;
struct Ldap_connection;

struct Message_deleter {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
struct Ldap_memory_deleter {
  void operator()(char *p) const { ldap_memfree(p); }
};
struct Ber_deleter {
  void operator()(BerElement *b) const { ber_free(b, 0); }
};
struct Values_deleter {
  void operator()(berval **v) const { ldap_value_free_len(v); }
};
using Message_ptr = std::unique_ptr<LDAPMessage, Message_deleter>;
using Ldap_text_ptr = std::unique_ptr<char, Ldap_memory_deleter>;
using Ber_ptr = std::unique_ptr<BerElement, Ber_deleter>;
using Values_ptr = std::unique_ptr<berval *, Values_deleter>;

/* The first attribute of an entry, with its cursor; `name` is null when the
 * entry has none. */
struct First_attribute {
  Ber_ptr cursor;
  Ldap_text_ptr name;
};
First_attribute first_attribute(LDAP *ld, LDAPMessage *entry);

/* A value as a text, up to its first zero byte; empty for null. */
std::string value_text(const berval *value);

/* Whom a search's connection is bound as, for the referrals it follows. */
struct Search_identity {
  /* True: bound as the service account `dn` with `password`, which
   * referrals are then followed bound as. False: bound anonymously or as
   * the user; referrals are followed anonymously and `dn` and `password`
   * are not used. */
  bool service_account = false;
  std::string_view dn;
  std::string_view password;
};

/* One subtree search on `connection`'s handle under `base` with `filter`,
 * asking for `attributes` (null: all), with no size limit of its own; the
 * referrals it meets are followed as the file's comment says, with the
 * server list, ca_path and time limit `config` has then, on connections
 * that record into `records` (connection_records.h). The result is in
 * `chain` (null when there is none); the entries of the referrals followed
 * are part of that chain. A search that fails is a failure of `step` with
 * the search's own code; when the server referred the whole search
 * (LDAP_REFERRAL) and the referral was followed, the search succeeded. */
Status search_subtree(Logger_server &logger, const Ldap_config &config,
                      Connection_records &records,
                      const Ldap_connection &connection, const char *base,
                      const char *filter, char **attributes,
                      const Search_identity &identity, Failed_step step,
                      Message_ptr &chain);

}  // namespace dirgate

#endif
