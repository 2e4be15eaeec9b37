/*
 * Makes one blocking bind and search on an LDAP handle of its own, which it releases before
 * returning.
 */
#include "ldap_probe.h"

#include <ldap.h>

namespace test_support {

int probe_ldap(const std::string &url, const std::string &dn,
               const std::string &password, const std::string &base,
               const char *filter, int timeout_seconds) {
  LDAP *ld = nullptr;
  // This only prepares the handle; the connection is opened by the bind, so an unreachable server
  // shows up in the bind's result.
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS) return rc;
  int version = LDAP_VERSION3;
  timeval timeout = {timeout_seconds, 0};
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
  berval credentials{password.size(), const_cast<char *>(password.data())};
  rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                        nullptr, nullptr);
  LDAPMessage *result = nullptr;
  if (rc == LDAP_SUCCESS)
    rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, filter, nullptr,
                           0, nullptr, nullptr, &timeout, 0, &result);
  // Tested by pointer, not by rc, since a failed search can still leave a result to free. The
  // unbind frees the handle even when the bind failed.
  if (result != nullptr) ldap_msgfree(result);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc;
}

}  // namespace test_support
