// User and group search, and the escaping helpers that keep login input out of filter and DN structure.
#define LDAP_DEPRECATED 1
#include <ldap.h>

#include <memory>

#include "search.h"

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
      case '\\': out += "\\5c"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '*': out += "\\2a"; break;
      case '\0': out += "\\00"; break;
      default: out.push_back(c); break;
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
struct Rdn_values_deleter {
  void operator()(char **values) const { ldap_value_free(values); }
};
}  // namespace

bool group_from_dn(const char *value, std::string &name) {
  name.clear();
  if (value == nullptr || *value == '\0') return true;
  std::unique_ptr<char *, Rdn_values_deleter> parts(ldap_explode_dn(value, 1));
  if (parts && parts.get()[0] != nullptr)
    name = parts.get()[0];
  else
    name = value;
  return false;
}
