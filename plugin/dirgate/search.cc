// User and group search, and the escaping helpers that keep login input out of
// filter and DN structure.
#include "search.h"

#include <ldap.h>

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
  LDAPMessage *raw = nullptr;
  // Size limit 0: no limit of our own for this search. The handle's default
  // of 5 entries would end a search that matches more with "size limit
  // exceeded" and no entries, and a duplicate user must be seen as two
  // entries, not as an error.
  int rc =
      ldap_search_ext_s(ld, bind_base_dn, LDAP_SCOPE_SUBTREE, filter.c_str(),
                        attributes, 0, nullptr, nullptr, nullptr, 0, &raw);
  Message_ptr chain(raw);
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
    LDAPMessage *raw = nullptr;
    // Size limit 0: no limit of our own. A user in more groups than the
    // handle's default of 5 entries must get all of them, or a mapping
    // list whose group comes sixth would reject a valid login.
    int rc = ldap_search_ext_s(ld, base_dn.c_str(), LDAP_SCOPE_SUBTREE,
                               filter.c_str(), attributes, 0, nullptr, nullptr,
                               nullptr, 0, &raw);
    chain.reset(raw);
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
