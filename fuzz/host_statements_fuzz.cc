/* Fuzzes the stand-in host's statement parser with arbitrary text.
 *
 * Besides crashes, sanitizer reports, exceptions and hangs, it checks what
 * the parser promises: every statement it returns is non-empty and trimmed,
 * and carries either a parsed statement or one error text, never both or
 * neither; there are no more statements than separators plus one; and the
 * text of each statement, parsed again on its own, is at most one
 * statement, with the same outcome when its text comes back unchanged. (It
 * may not: a "--" at the very end of a text starts a comment, so a statement
 * ending in "----" loses two dashes each time it is parsed, and "----" alone
 * becomes "--" and then nothing.)
 */
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "host/statement_parser.h"

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto statements = quarn::parse_statements(text);

  size_t separators = 0;
  for (char c : text) separators += c == ';';
  FUZZ_CHECK(statements.size() <= separators + 1);

  for (const quarn::Parsed_statement &p : statements) {
    FUZZ_CHECK(!p.text.empty());
    FUZZ_CHECK(!is_blank(p.text.front()) && !is_blank(p.text.back()));
    FUZZ_CHECK(p.statement.has_value() != !p.error.empty());

    const auto again = quarn::parse_statements(p.text);
    FUZZ_CHECK(again.size() <= 1);
    if (again.empty() || again[0].text != p.text) continue;
    FUZZ_CHECK(again[0].statement.has_value() == p.statement.has_value());
    FUZZ_CHECK(again[0].error == p.error);
  }
  return 0;
}
