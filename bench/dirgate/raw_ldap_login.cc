#include "raw_ldap_login.h"

#include <ldap.h>
#include <sys/time.h>

#include <cstring>
#include <memory>

namespace dirgate_bench {

namespace {

struct Message_deleter {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
struct Text_deleter {
  void operator()(char *p) const { ldap_memfree(p); }
};
using Message_ptr = std::unique_ptr<LDAPMessage, Message_deleter>;
using Text_ptr = std::unique_ptr<char, Text_deleter>;

// Blocks until the server answers; on success the connection's later operations run as `dn`. The
// password goes with an explicit length, and the const_cast is there because berval has no const
// pointer.
bool simple_bind(LDAP *ld, const std::string &dn, const std::string &password) {
  berval credentials;
  credentials.bv_val = const_cast<char *>(password.data());
  credentials.bv_len = password.size();
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                          nullptr, nullptr, nullptr) == LDAP_SUCCESS;
}

// Leaves the text unchanged when the placeholder is absent, so a group filter may use either
// placeholder, both or neither.
void replace_first(std::string &text, const std::string &placeholder,
                   const std::string &value) {
  std::string::size_type at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

Raw_ldap_handle::Raw_ldap_handle(const Directory_coordinates &where) {
  std::string url = "ldap://" + where.host + ":" + std::to_string(where.port);
  LDAP *ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr)
    return;
  int version = LDAP_VERSION3;
  int time_limit = where.time_limit_seconds;
  int size_limit = 5;
  timeval timeout = {where.time_limit_seconds, 0};
  // The options come before ldap_connect because the network time-out has to bound the connection
  // attempt itself. ldap_initialize only prepares the handle; connecting here makes an unreachable
  // server show up as a null handle instead of a failed first bind.
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) !=
          LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time_limit) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &size_limit) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout) != LDAP_SUCCESS ||
      ldap_connect(ld) != LDAP_SUCCESS) {
    // ld_ is still null at this point, so the destructor would not release this handle.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return;
  }
  ld_ = ld;
}

Raw_ldap_handle::~Raw_ldap_handle() {
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

bool Raw_ldap_login::bind_service(LDAP *ld) const {
  return ld != nullptr && simple_bind(ld, where_.root_dn, where_.root_password);
}

bool Raw_ldap_login::login(LDAP *ld, const std::string &uid,
                           const std::string &password,
                           bool service_rebind) const {
  if (ld == nullptr) return false;
  // Service bind, then find the user's DN (all attributes, as the plug-in
  // asks for them).
  if (!simple_bind(ld, where_.root_dn, where_.root_password)) return false;
  return search_bind_groups(ld, ld, uid, password, service_rebind);
}

bool Raw_ldap_login::login_split(LDAP *searches, LDAP *binds,
                                 const std::string &uid,
                                 const std::string &password) const {
  if (searches == nullptr || binds == nullptr) return false;
  return search_bind_groups(searches, binds, uid, password, false);
}

bool Raw_ldap_login::search_bind_groups(LDAP *ld, LDAP *binds,
                                        const std::string &uid,
                                        const std::string &password,
                                        bool service_rebind) const {
  std::string filter = "uid=" + uid;
  LDAPMessage *raw = nullptr;
  int rc = ldap_search_ext_s(ld, where_.base_dn.c_str(), LDAP_SCOPE_SUBTREE,
                             filter.c_str(), nullptr, 0, nullptr, nullptr,
                             nullptr, 0, &raw);
  Message_ptr users(raw);
  if (rc != LDAP_SUCCESS || ldap_count_entries(ld, users.get()) != 1)
    return false;
  Text_ptr dn(ldap_get_dn(ld, ldap_first_entry(ld, users.get())));
  if (!dn) return false;
  std::string user_dn = dn.get();

  if (password.empty() || !simple_bind(binds, user_dn, password)) return false;
  if (service_rebind && !simple_bind(ld, where_.root_dn, where_.root_password))
    return false;

  std::string group_filter = where_.group_filter;
  replace_first(group_filter, "{UA}", uid);
  replace_first(group_filter, "{UD}", user_dn);
  char *attributes[2] = {const_cast<char *>(where_.group_attribute.c_str()),
                         nullptr};
  raw = nullptr;
  rc = ldap_search_ext_s(ld, where_.base_dn.c_str(), LDAP_SCOPE_SUBTREE,
                         group_filter.c_str(), attributes, 0, nullptr, nullptr,
                         nullptr, 0, &raw);
  Message_ptr groups(raw);
  return rc == LDAP_SUCCESS && ldap_count_entries(ld, groups.get()) > 0;
}

bool Raw_ldap_login::login_fresh(const std::string &uid,
                                 const std::string &password,
                                 bool service_rebind) const {
  Raw_ldap_handle handle(where_);
  return login(handle.get(), uid, password, service_rebind);
}

}  // namespace dirgate_bench
