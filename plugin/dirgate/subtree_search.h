/* One subtree search on an open handle, and owners for what the client
 * library hands back from it.
 *
 * Every library resource has an owner from the line that receives it: the
 * result chain (ldap_msgfree), texts the library allocates (ldap_memfree),
 * the attribute cursor (ber_free) and value arrays (ldap_value_free_len).
 *
 * With referrals on, the search follows the referrals it meets bound as the
 * identity the search itself runs as (never the library's anonymous chase),
 * only to ldap:// and ldaps:// servers, and from a connection that speaks
 * TLS only to ldaps:// ones, so that neither the rebind's password nor the
 * search goes to a server in the clear.
 *
 * Runs on the thread that holds the handle; nothing here takes a lock.
 */
#ifndef DIRGATE_SUBTREE_SEARCH_H
#define DIRGATE_SUBTREE_SEARCH_H

#include <ldap.h>

#include <memory>
#include <string>

class Logger_server;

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

/* One subtree search under `base` with `filter`, asking for `attributes`
 * (null: all), with no size limit of its own. `bound_dn` and
 * `bound_password` are the identity the handle is bound as, for the
 * referrals the search follows. Returns the search's code with its result
 * in `chain`; a search whose own server answered in full while a referral
 * it met could not be followed returns success with the entries that
 * server gave. */
int search_subtree(Logger_server &logger, LDAP *ld, const char *base,
                   const char *filter, char **attributes,
                   const std::string &bound_dn, const char *bound_password,
                   Message_ptr &chain);

#endif
