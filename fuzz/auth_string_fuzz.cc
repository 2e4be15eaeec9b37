/* Fuzzes the parsing of an account's authentication string together with
 * the login name, and the filter and RDN escaping on raw bytes.
 *
 * Input: login name, authentication string, then a raw value (which may hold
 * zero bytes), separated by zero bytes.
 *
 * Checks that whatever the login name holds, it reaches the user filter only
 * as one escaped filter value and the built DN only as one escaped RDN
 * value: decoding the escapes gives back exactly the name's part before its
 * first at-sign, and no "(", ")", "*", "\" or zero byte of the name is left
 * bare. The DN part and the mapping list are split at the first "#".
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "input_split.h"
#include "login_settings.h"
#include "search.h"

using namespace dirgate;

namespace {

constexpr std::string_view k_attr = "uid";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a filter value: a backslash must start a two-digit hex escape and
// none of ( ) * or a zero byte may stand bare. Empty optional: malformed.
std::optional<std::string> decode_filter_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == ')' || c == '*' || c == '\0') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool rdn_special(char c) {
  return c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' ||
         c == '>' || c == ';' || c == '=';
}

// Reads one RDN attribute value from the start of `text` up to the first
// unescaped "," (or the end). A special character must be escaped, and so
// must a leading "#" or blank and a trailing blank; a zero byte must be a
// hex escape. Returns the decoded value and sets `consumed` to the bytes the
// value took. Empty optional: malformed.
std::optional<std::string> decode_rdn_value(std::string_view text,
                                            size_t &consumed) {
  std::string out;
  size_t i = 0;
  bool last_was_escaped = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') break;
    if (c == '\0' || (rdn_special(c) && c != '\\')) return std::nullopt;
    if (c != '\\') {
      if (i == 0 && (c == '#' || c == ' ')) return std::nullopt;
      out.push_back(c);
      last_was_escaped = false;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char next = text[i + 1];
    if (rdn_special(next) || next == '#' || next == ' ') {
      out.push_back(next);
      i += 1;
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(next), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    last_was_escaped = true;
  }
  if (!out.empty() && out.back() == ' ' && !last_was_escaped)
    return std::nullopt;
  consumed = i;
  return out;
}

void check_raw_escapes(std::string_view raw) {
  std::string filter(raw);
  escape_filter_value(filter);
  auto decoded = decode_filter_value(filter);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == raw);

  std::string rdn(raw);
  escape_rdn_value(rdn);
  size_t consumed = 0;
  auto rdn_decoded = decode_rdn_value(rdn, consumed);
  FUZZ_CHECK(rdn_decoded.has_value());
  FUZZ_CHECK(consumed == rdn.size());
  FUZZ_CHECK(*rdn_decoded == raw);
}

void check_parse(const std::string &name, const std::string &auth) {
  const Account_lookup user = parse_auth_string(name, auth, k_attr);
  const std::string short_name = name.substr(0, name.find('@'));

  // The user filter: the attribute, "=", the escaped name; no parentheses.
  const std::string prefix = std::string(k_attr) + "=";
  FUZZ_CHECK(user.search_filter.compare(0, prefix.size(), prefix) == 0);
  auto filter_value = decode_filter_value(
      std::string_view(user.search_filter).substr(prefix.size()));
  FUZZ_CHECK(filter_value.has_value());
  FUZZ_CHECK(*filter_value == short_name);

  // The DN part and the mapping list split at the first "#".
  const size_t hash = auth.find('#');
  const std::string dn_part = auth.substr(0, hash);
  const std::string mapping =
      hash == std::string::npos ? std::string() : auth.substr(hash + 1);
  FUZZ_CHECK(user.group_mapping == mapping);

  if (dn_part.empty()) {
    FUZZ_CHECK(user.dn.empty());
  } else if (dn_part[0] != '+') {
    FUZZ_CHECK(user.dn == dn_part);
  } else {
    // "+suffix": one RDN of the escaped name, then the suffix as written.
    const std::string suffix = dn_part.substr(1);
    FUZZ_CHECK(user.dn.compare(0, prefix.size(), prefix) == 0);
    const std::string_view rest =
        std::string_view(user.dn).substr(prefix.size());
    size_t consumed = 0;
    auto rdn_value = decode_rdn_value(rest, consumed);
    FUZZ_CHECK(rdn_value.has_value());
    FUZZ_CHECK(*rdn_value == short_name);
    if (suffix.empty()) {
      FUZZ_CHECK(consumed == rest.size());
    } else {
      FUZZ_CHECK(consumed < rest.size() && rest[consumed] == ',');
      FUZZ_CHECK(rest.substr(consumed + 1) == suffix);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto fields = split_fields(data, size, 3);
  check_parse(std::string(fields[0]), std::string(fields[1]));
  check_raw_escapes(fields[2]);

  std::string group;
  const std::string value(fields[2].substr(0, fields[2].find('\0')));
  const bool failed = !group_from_dn(value.c_str(), group).ok();
  FUZZ_CHECK(failed == value.empty());
  if (failed) FUZZ_CHECK(group.empty());
  return 0;
}
