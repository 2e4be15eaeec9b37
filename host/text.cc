/*
 * Folds ASCII case byte by byte and independently of the locale, so names compare alike
 * everywhere, and turns errno values and zero bytes into printable text.
 */
#include "text.h"

#include <cstring>

namespace quarn {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns either `buffer` or a static message.
  return strerror_r(error, buffer, sizeof buffer);
}

bool has_zero_byte(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::string visible_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

bool names_a_secret(std::string_view name) {
  std::string n = lower(name);
  auto ends_with = [&](std::string_view suffix) {
    // Strictly longer, so a bare "_pwd" does not count, while "a_pwd" (5 characters) has its last
    // 4 compared from offset 1; the test also keeps the subtraction from wrapping.
    return n.size() > suffix.size() &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with("_pwd") || ends_with("_password");
}

}  // namespace quarn
