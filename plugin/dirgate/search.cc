// The escaping helpers that keep login input out of filter and DN structure,
// and the group name carried by a DN value.
#include "search.h"

#include <ldap.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <utility>

#include "ldap_result.h"

namespace dirgate {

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

std::string fill_filter(const std::string &filter,
                        const Filter_values &values) {
  const std::pair<const char *, const std::string *> placeholders[] = {
      {"{UA}", &values.ua}, {"{UN}", &values.un}, {"{UD}", &values.ud}};
  std::string out;
  std::string::size_type at = 0;
  while (at < filter.size()) {
    bool replaced = false;
    for (const auto &[placeholder, value] : placeholders)
      if (filter.compare(at, 4, placeholder) == 0) {
        out += *value;
        at += 4;
        replaced = true;
        break;
      }
    if (!replaced) out.push_back(filter[at++]);
  }
  return out;
}

Filter_values filter_values(const std::string &name, const std::string &dn) {
  Filter_values values{name_before_at(name.c_str()), name, dn};
  escape_filter_value(values.ua);
  escape_filter_value(values.un);
  escape_filter_value(values.ud);
  return values;
}

Status check_search_filter(const std::string &filter) {
  // The assertion control's value is the filter in its encoded form: libldap
  // builds it with the same parser a search uses, and sends nothing.
  LDAP *ld = nullptr;
  int rc = ldap_initialize(&ld, nullptr);
  if (!is_ldap_success(rc) || ld == nullptr)
    return Status::failure(Failed_step::SETTINGS, rc);
  std::string filled =
      fill_filter(filter, filter_values("name@example.net", "cn=name"));
  berval encoded{0, nullptr};
  rc = ldap_create_assertion_control_value(ld, filled.data(), &encoded);
  if (encoded.bv_val != nullptr) ber_memfree(encoded.bv_val);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  if (!is_ldap_success(rc)) return Status::failure(Failed_step::SETTINGS, rc);
  return Status::success();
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

Status group_from_dn(const char *value, std::string &name) {
  name.clear();
  if (value == nullptr || *value == '\0')
    return Status::failure(Failed_step::GROUP_SEARCH);
  LDAPDN raw = nullptr;
  int rc = ldap_str2dn(value, &raw, LDAP_DN_FORMAT_LDAPV3);
  Dn_ptr dn(raw);
  // The name is the value of the first RDN's first attribute, unescaped, so
  // that "cn=Night\2C Shift,..." names the group "Night, Shift" as its cn
  // does.
  if (is_ldap_success(rc) && dn && dn.get()[0] != nullptr &&
      dn.get()[0][0] != nullptr)
    name = ava_text(*dn.get()[0][0]);
  else
    name = value;
  return Status::success();
}

bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dirgate
