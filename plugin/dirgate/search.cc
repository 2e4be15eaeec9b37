// User and group search, and the escaping helpers that keep login input out of
// filter and DN structure.
#include "search.h"

#include <ldap.h>
#include <strings.h>

#include <cstring>
#include <memory>

#include "config.h"
#include "group_mapping.h"
#include "ldap_authentication.h"
#include "log_server.h"

std::string name_before_at(const char *name) {
  if (name == nullptr) return std::string();
  std::string text(name);
  std::string::size_type at = text.find('@');
  if (at != std::string::npos) text.resize(at);
  return text;
}

void escape_filter_value(std::string &value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\5c";
        break;
      case '(':
        out += "\\28";
        break;
      case ')':
        out += "\\29";
        break;
      case '*':
        out += "\\2a";
        break;
      case '\0':
        out += "\\00";
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  value.swap(out);
}

void escape_rdn_value(std::string &value) {
  std::string out;
  out.reserve(value.size());
  for (std::string::size_type i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' ||
                   c == '>' || c == ';' || c == '=';
    bool edge = (i == 0 && (c == '#' || c == ' ')) ||
                (i + 1 == value.size() && c == ' ');
    if (c == '\0') {
      out += "\\00";
    } else {
      if (special || edge) out.push_back('\\');
      out.push_back(c);
    }
  }
  value.swap(out);
}

void replace_first(std::string &text, const std::string &placeholder,
                   const std::string &value) {
  if (placeholder.empty()) return;
  std::string::size_type at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

namespace {
struct Dn_deleter {
  void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};
using Dn_ptr = std::unique_ptr<LDAPRDN, Dn_deleter>;

/* The text of one attribute value as the directory holds it: a string value
 * up to its first zero byte (as values read from an entry are taken), a
 * value written in its "#" hexadecimal form as that form. */
std::string ava_text(const LDAPAVA &ava) {
  const berval &v = ava.la_value;
  if (v.bv_val == nullptr) return std::string();
  if ((ava.la_flags & LDAP_AVA_BINARY) == 0)
    return std::string(v.bv_val, strnlen(v.bv_val, v.bv_len));
  static const char digits[] = "0123456789abcdef";
  std::string text = "#";
  for (ber_len_t i = 0; i < v.bv_len; ++i) {
    unsigned char byte = static_cast<unsigned char>(v.bv_val[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}
}  // namespace

bool group_from_dn(const char *value, std::string &name) {
  name.clear();
  if (value == nullptr || *value == '\0') return true;
  LDAPDN raw = nullptr;
  int rc = ldap_str2dn(value, &raw, LDAP_DN_FORMAT_LDAPV3);
  Dn_ptr dn(raw);
  // The name is the value of the first RDN's first attribute, unescaped, so
  // that "cn=Night\2C Shift,..." names the group "Night, Shift" as its cn
  // does.
  if (rc == LDAP_SUCCESS && dn && dn.get()[0] != nullptr &&
      dn.get()[0][0] != nullptr)
    name = ava_text(*dn.get()[0][0]);
  else
    name = value;
  return false;
}

namespace {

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

/* The first attribute of an entry, with its cursor. */
struct First_attribute {
  Ber_ptr cursor;
  Ldap_text_ptr name;
};

First_attribute first_attribute(LDAP *ld, LDAPMessage *entry) {
  BerElement *ber = nullptr;
  First_attribute first;
  first.name.reset(ldap_first_attribute(ld, entry, &ber));
  first.cursor.reset(ber);
  return first;
}

std::string value_text(const berval *value) {
  if (value == nullptr || value->bv_val == nullptr) return std::string();
  return std::string(value->bv_val, strnlen(value->bv_val, value->bv_len));
}

std::string filter_escaped(std::string value) {
  escape_filter_value(value);
  return value;
}

bool has_scheme(const char *url, const char *scheme) {
  std::size_t n = std::strlen(scheme);
  return strncasecmp(url, scheme, n) == 0 &&
         std::strncmp(url + n, "://", 3) == 0;
}

/* While it lives, a search on `ld` follows the referrals it meets bound as
 * the identity the search itself is bound as, instead of the library's
 * anonymous chase, which a directory that refuses anonymous searches (Active
 * Directory) answers with an error that fails the whole search.
 *
 * Which referrals are followed: ldap:// and ldaps:// ones only; from a
 * connection that speaks TLS (StartTLS or ldaps) ldaps:// ones only, so that
 * neither the password of the rebind nor the search itself ever goes to a
 * server in the clear. A referral that is not followed is chosen away before
 * the library connects to it: it stays in the result as a reference.
 *
 * The procedures and their parameters (this object, the identity's texts)
 * are set on the handle when the object is made and cleared when it ends: a
 * pooled handle outlives the login and must never keep pointers into it. */
class Referral_chase {
 public:
  Referral_chase(LDAP *ld, const std::string &dn, const char *password)
      : dn_(dn), password_(password) {
    int referrals = 0;
    if (ld == nullptr ||
        ldap_get_option(ld, LDAP_OPT_REFERRALS, &referrals) !=
            LDAP_OPT_SUCCESS ||
        referrals == 0)
      return;
    // The handle's own connection decides: once a search runs on it, it is
    // the one StartTLS or ldaps made.
    tls_only_ = ldap_tls_inplace(ld) != 0;
    ld_ = ld;
    if (ldap_set_nextref_proc(ld, choose_next, this) != LDAP_SUCCESS ||
        ldap_set_rebind_proc(ld, rebind, this) != LDAP_SUCCESS) {
      // Without its procedures the library would chase anonymously and to
      // any server: this search follows no referral at all.
      referrals_off_ =
          ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_SUCCESS;
    }
  }
  ~Referral_chase() {
    if (ld_ == nullptr) return;
    ldap_set_rebind_proc(ld_, nullptr, nullptr);
    ldap_set_nextref_proc(ld_, nullptr, nullptr);
    if (referrals_off_) ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
  }
  Referral_chase(const Referral_chase &) = delete;
  Referral_chase &operator=(const Referral_chase &) = delete;

  /* A connection to a referred server was opened during the search. */
  bool followed_any() const { return followed_ > 0; }

 private:
  bool may_follow(const char *url) const {
    if (url == nullptr) return false;
    if (has_scheme(url, "ldaps")) return true;
    return !tls_only_ && has_scheme(url, "ldap");
  }

  /* The library asks which referral of `refs` to try next, after the one at
   * *index (-1 first); an index at the end of the list stops the chase. */
  static int choose_next(LDAP *, char ***refs, int *index, void *params) {
    auto *self = static_cast<Referral_chase *>(params);
    int next = *index < 0 ? 0 : *index + 1;
    char **list = refs != nullptr ? *refs : nullptr;
    int count = 0;
    while (list != nullptr && list[count] != nullptr) ++count;
    while (next < count && !self->may_follow(list[next])) {
      log_dirgate<LOG_WARNING>(
          11252, (std::string("A referral is not followed: ") + list[next] +
                  (self->tls_only_ ? " does not use TLS as this connection does"
                                   : " is not an LDAP URL"))
                     .c_str());
      ++next;
    }
    // A referral whose server cannot be reached (a name that does not
    // resolve) is dropped by the library without a word; this line at least
    // says it was tried.
    if (next < count)
      log_dirgate<LOG_DEBUG>(
          11252, (std::string("Trying the referral to ") + list[next]).c_str());
    *index = next < count ? next : count;
    return LDAP_SUCCESS;
  }

  /* Binds the library's new connection to a referred server. Always
   * reports success: a failure would leave the library waiting for an
   * answer that never comes until the time-out ends the whole search. After
   * a failed bind the referred server sees an anonymous search, as without
   * this procedure, and its refusal is kept apart from the entries of the
   * search's own server. */
  static int rebind(LDAP *ld, const char *url, ber_tag_t, ber_int_t,
                    void *params) {
    auto *self = static_cast<Referral_chase *>(params);
    if (!self->may_follow(url)) {
      // choose_next keeps such a referral away; should the library come here
      // all the same, failing sends nothing more, at the cost of the
      // time-out.
      return LDAP_CONFIDENTIALITY_REQUIRED;
    }
    ++self->followed_;
    log_dirgate<LOG_INFO>(11252, (std::string("Following a referral to ") +
                                  url + " bound as '" + self->dn_ + "'")
                                     .c_str());
    berval credentials{0, nullptr};
    if (!self->dn_.empty() && self->password_ != nullptr) {
      credentials.bv_val = const_cast<char *>(self->password_);
      credentials.bv_len = std::strlen(self->password_);
    }
    int rc = ldap_sasl_bind_s(ld, self->dn_.c_str(), LDAP_SASL_SIMPLE,
                              &credentials, nullptr, nullptr, nullptr);
    if (!is_ldap_success(rc))
      log_dirgate<LOG_WARNING>(
          11252, (std::string("Binding for the referral to ") + url +
                  " failed: " + ldap_err2string(rc))
                     .c_str());
    return LDAP_SUCCESS;
  }

  LDAP *ld_ = nullptr;
  const std::string &dn_;
  const char *password_;
  bool tls_only_ = false;
  bool referrals_off_ = false;
  int followed_ = 0;
};

bool is_limit_code(int rc) {
  return rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_SIZELIMIT_EXCEEDED ||
         rc == LDAP_ADMINLIMIT_EXCEEDED;
}

/* One subtree search bound as `identity` (the identity the connection is
 * bound as, for the referrals it follows). Returns the search's code with
 * its result in `chain`; a search whose own server answered in full while
 * a referral it met could not be followed returns success with the entries
 * that server gave. */
int search_subtree(LDAP *ld, const char *base, const char *filter,
                   char **attributes, const Ldap_user_identity &identity,
                   Message_ptr &chain) {
  LDAPMessage *raw = nullptr;
  int rc;
  bool followed;
  {
    Referral_chase chase(ld, identity.dn, identity.password);
    // Size limit 0: no limit of our own (see the callers).
    rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attributes, 0,
                           nullptr, nullptr, nullptr, 0, &raw);
    followed = chase.followed_any();
  }
  chain.reset(raw);
  if (is_ldap_success(rc) || !followed || !chain || is_limit_code(rc))
    return rc;
  // The library reports the code of a referred server's refusal as the
  // search's own; the result it returns with it still holds the entries and
  // the final answer of the server searched.
  bool complete = false;
  for (LDAPMessage *m = ldap_first_message(ld, chain.get()); m != nullptr;
       m = ldap_next_message(ld, m))
    if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) complete = true;
  if (!complete) return rc;
  log_dirgate<LOG_WARNING>(
      11252,
      (std::string("A referral could not be followed (") + ldap_err2string(rc) +
       "); the search keeps the entries its own server returned")
          .c_str());
  return LDAP_SUCCESS;
}

}  // namespace

void Ldap_authentication::parse_auth_string() {
  std::string s = user.auth_string;
  std::string n = name_before_at(user.name);
  user.search_filter = std::string(user_search_attr) + "=" + filter_escaped(n);
  user.dn.clear();
  user.group_mapping.clear();
  if (!s.empty()) {
    std::string::size_type hash = s.find('#');
    if (hash != std::string::npos) {
      if (hash + 1 < s.size()) user.group_mapping = s.substr(hash + 1);
      s.resize(hash);
    }
    if (!s.empty() && s[0] == '+') {
      s.erase(0, 1);
      std::string rdn_value = n;
      escape_rdn_value(rdn_value);
      user.dn = std::string(user_search_attr) + "=" + rdn_value;
      if (!s.empty()) user.dn += "," + s;
    } else if (!s.empty()) {
      user.dn = s;
    }
  }
  log_dirgate<LOG_INFO>(13342, user.group_mapping.c_str());
}

Ldap_auth_result Ldap_authentication::search_user() {
  if (!user.dn.empty()) return auth_success;
  Ldap_auth_result result = bind(root, false);
  if (result.failed) return result;
  std::string unused;
  return search(user.search_filter, "", unused);
}

Ldap_auth_result Ldap_authentication::search(const std::string &filter,
                                             const char *attribute,
                                             std::string &value) {
  if (connection == nullptr || connection->handle == nullptr)
    return auth_failure;
  LDAP *ld = connection->handle;
  bool all_attributes = attribute == nullptr || *attribute == '\0';
  char *attributes[2] = {
      all_attributes ? nullptr : const_cast<char *>(attribute), nullptr};
  log_dirgate<LOG_INFO>(11757, static_cast<const char *>(bind_base_dn), 2,
                        filter.c_str(), all_attributes ? "" : attribute);
  // No size limit of our own for this search. The handle's default of 5
  // entries would end a search that matches more with "size limit exceeded"
  // and no entries, and a duplicate user must be seen as two entries, not as
  // an error. The connection is bound as the service account (or
  // anonymously) for this search.
  Message_ptr chain;
  int rc =
      search_subtree(ld, bind_base_dn, filter.c_str(), attributes, root, chain);
  if (!is_ldap_success(rc)) {
    log_ldap_error(11804, 0, rc);
    return Ldap_auth_result{rc, true};
  }
  int count = ldap_count_entries(ld, chain.get());
  if (count <= 0) return auth_success;
  bool finds_user = user.dn.empty();
  if (finds_user && count > 1) {
    // Two entries answer to the login name: taking the first would let any
    // entry of that name elsewhere in the tree open the account.
    log_dirgate<LOG_ERROR>(11252,
                           "LDAP user search matched more than one entry, the "
                           "user is not unique.");
    return auth_failure;
  }
  LDAPMessage *entry = ldap_first_entry(ld, chain.get());
  if (entry == nullptr) return auth_success;
  if (finds_user) {
    Ldap_text_ptr dn(ldap_get_dn(ld, entry));
    if (dn) user.dn = dn.get();
  }
  if (all_attributes) return auth_success;
  First_attribute first = first_attribute(ld, entry);
  if (!first.name) {
    log_dirgate<LOG_DEBUG>(11252, "No attribute has found.");
    log_ldap_error(11804, 0, 0);
    return auth_failure;
  }
  Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
  if (!values || ldap_count_values_len(values.get()) == 0) {
    log_dirgate<LOG_DEBUG>(11252, "No attribute value has found.");
    log_ldap_error(11804, 0, 0);
    return auth_failure;
  }
  value = value_text(values.get()[0]);
  return auth_success;
}

bool Ldap_authentication::get_group_search_params(std::string &base_dn,
                                                  std::string &filter,
                                                  bool &from_user_entry,
                                                  std::string &attribute) {
  attribute = group_search_attr;
  from_user_entry = false;
  if (attribute.compare(0, 4, "{GA}") == 0) {
    log_dirgate<LOG_DEBUG>(11758);
    base_dn = user.dn;
    from_user_entry = true;
    attribute.erase(0, 4);
  } else {
    log_dirgate<LOG_DEBUG>(13332);
    base_dn = bind_base_dn;
    if (!root.dn.empty()) {
      log_dirgate<LOG_INFO>(13237, root.dn.c_str());
      if (bind(root, false).failed) return true;
    }
  }
  if (user.dn.empty()) search_user();
  filter = group_search_filter;
  replace_first(filter, "{UA}", filter_escaped(name_before_at(user.name)));
  replace_first(filter, "{UD}", filter_escaped(user.dn));
  return false;
}

void Ldap_authentication::search_groups(Ldap_auth_result &result,
                                        std::string &mapped_account) {
  result = auth_failure;
  mapped_account.clear();
  Message_ptr chain;
  bool map = false;
  do {
    if (group_search_attr[0] == '\0') {
      log_dirgate<LOG_INFO>(11742);
      result = auth_success;
      break;
    }
    if (connection == nullptr || connection->handle == nullptr) break;
    LDAP *ld = connection->handle;
    std::string base_dn, filter, attribute;
    bool from_user_entry = false;
    if (get_group_search_params(base_dn, filter, from_user_entry, attribute))
      break;
    log_dirgate<LOG_INFO>(11757, base_dn.c_str(), 2, filter.c_str(),
                          attribute.c_str());
    char *attributes[2] = {attribute.data(), nullptr};
    // No size limit of our own. A user in more groups than the handle's
    // default of 5 entries must get all of them, or a mapping list whose
    // group comes sixth would reject a valid login. The connection is bound
    // as the service account when one is set and the groups are searched
    // under the base; otherwise it is still bound as the user.
    const Ldap_user_identity &bound =
        !from_user_entry && !root.dn.empty() ? root : user;
    int rc = search_subtree(ld, base_dn.c_str(), filter.c_str(), attributes,
                            bound, chain);
    result.ldap_rc = rc;
    if (!is_ldap_success(rc)) break;
    result.failed = false;
    int count = ldap_count_entries(ld, chain.get());
    if (count <= 0) {
      log_dirgate<LOG_INFO>(11760, static_cast<const char *>(user.name));
      break;
    }
    if (!from_user_entry) {
      log_dirgate<LOG_DEBUG>(13338);
      bool bad = false;
      for (LDAPMessage *entry = ldap_first_entry(ld, chain.get());
           entry != nullptr; entry = ldap_next_entry(ld, entry)) {
        First_attribute first = first_attribute(ld, entry);
        if (!first.name) {
          log_dirgate<LOG_ERROR>(13335);
          bad = true;
          break;
        }
        Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
        std::string name;
        if (values && ldap_count_values_len(values.get()) > 0)
          name = value_text(values.get()[0]);
        if (!name.empty()) {
          groups.insert(name);
          log_dirgate<LOG_INFO>(11763, name.c_str());
        } else {
          log_dirgate<LOG_INFO>(13336);
        }
      }
      if (bad) {
        result = auth_failure;
        break;
      }
      map = true;
    } else {
      log_dirgate<LOG_DEBUG>(13333);
      if (count >= 2) {
        log_dirgate<LOG_ERROR>(13334);
        result = auth_failure;
        break;
      }
      LDAPMessage *entry = ldap_first_entry(ld, chain.get());
      First_attribute first;
      if (entry != nullptr) first = first_attribute(ld, entry);
      if (!first.name) {
        log_dirgate<LOG_ERROR>(13335);
        result = auth_failure;
        break;
      }
      Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
      int n = values ? ldap_count_values_len(values.get()) : 0;
      if (n <= 0) {
        log_dirgate<LOG_INFO>(13336);
        break;
      }
      for (int i = 0; i < n; ++i) {
        std::string name;
        std::string text = value_text(values.get()[i]);
        // An empty name ("cn=,...") is no group, as an empty value is none
        // in the search under the base.
        if (!group_from_dn(text.c_str(), name) && !name.empty()) {
          groups.insert(name);
          log_dirgate<LOG_INFO>(11763, name.c_str());
        } else {
          log_dirgate<LOG_INFO>(13337);
        }
      }
      map = true;
    }
  } while (false);
  if (map) {
    std::string account;
    result.failed = map_groups(user.group_mapping, groups, account);
    if (!result.failed) mapped_account = account;
  }
  if (result.failed) log_ldap_error(11799, 0, result.ldap_rc);
}
