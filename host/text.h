// Text helpers of the stand-in host: names (of plug-ins, functions,
// variables, keywords and client commands) compare without regard to the
// case of ASCII letters, and the system's message for an errno value.
#ifndef QUARN_HOST_TEXT_H
#define QUARN_HOST_TEXT_H

#include <string>
#include <string_view>

namespace quarn {

// `text` with its ASCII capitals made small; every other byte as it is.
std::string lower(std::string_view text);
char lower(char c);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// True when `text` holds a zero byte.
bool has_zero_byte(std::string_view text);

// `text` for a message: each zero byte written as \0.
std::string visible_text(std::string_view text);

// The system's message for errno value `error` ("No such file or
// directory"). Safe on any thread, unlike std::strerror.
std::string error_text(int error);

// True when the variable `name` holds a secret, whose value on a command
// line is visible to other users. The host keeps no flag for such variables
// (a plug-in masks its own when it is read), so they are known by name: one
// that ends in "_pwd" or "_password", in any letter case
// (dirgate_bind_root_pwd).
bool names_a_secret(std::string_view name);
// What the host shows in place of such a variable's value (in --print-defaults
// and in an error about a value it refused).
inline constexpr const char *SECRET_SHOWN = "*****";

}  // namespace quarn

#endif
