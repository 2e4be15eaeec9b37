/* One real request to a test's LDAP server, for its readiness check. */
#ifndef TESTS_SUPPORT_LDAP_PROBE_H
#define TESTS_SUPPORT_LDAP_PROBE_H

#include <string>

namespace test_support {

/* A simple bind to `url` as `dn` with `password`, then a base search of
 * `base` with `filter`, each bounded by `timeout_seconds`; referrals are not
 * chased. Returns the LDAP result code of the first step that failed, or
 * LDAP_SUCCESS. */
int probe_ldap(const std::string &url, const std::string &dn,
               const std::string &password, const std::string &base,
               const char *filter, int timeout_seconds);

}  // namespace test_support

#endif
