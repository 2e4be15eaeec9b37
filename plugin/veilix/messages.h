/* The texts of veilix's messages to the host: a function's refusal at
 * NAME_init is its prefix ("NAME: Error: ") and one of the texts below,
 * written into the host's message buffer by write_message. Status texts
 * of a row (SUPER_ACL_REQUIRED) are here too.
 */
#ifndef VEILIX_MESSAGES_H
#define VEILIX_MESSAGES_H

#include <cstddef>
#include <string_view>

#include "function_list.h"

namespace veilix {

/* "name: Error: " with the name in upper case (ASCII), made when the
 * program is compiled from the function's lower-case name. */
template <size_t N>
class Message_prefix {
 public:
  constexpr explicit Message_prefix(const char (&name)[N]) {
    size_t at = 0;
    for (size_t i = 0; i + 1 < N; ++i)
      text_[at++] = name[i] >= 'a' && name[i] <= 'z'
                        ? static_cast<char>(name[i] - 'a' + 'A')
                        : name[i];
    for (char c : TAIL) text_[at++] = c;
  }
  constexpr operator std::string_view() const { return {text_, SIZE}; }

 private:
  static constexpr std::string_view TAIL = ": Error: ";
  static constexpr size_t SIZE = N - 1 + TAIL.size();
  char text_[SIZE] = {};
};

/* name_prefix ("NAME: Error: ") of every function in function_list.h; an
 * alias uses its new name's. */
#define VEILIX_PREFIX_CONSTANT(name, ...) \
  inline constexpr Message_prefix name##_prefix{#name};
#define VEILIX_NO_ALIAS(...)
VEILIX_FUNCTIONS(VEILIX_PREFIX_CONSTANT, VEILIX_NO_ALIAS)
#undef VEILIX_PREFIX_CONSTANT
#undef VEILIX_NO_ALIAS

inline constexpr std::string_view NOT_INSTALLED =
    "This function requires veilix plugin which is not installed. Please "
    "install veilix plugin and try again.";
inline constexpr std::string_view TOO_MANY_ARGUMENTS = "Too many arguments";
inline constexpr std::string_view MISSING_REQUIRED_ARGUMENTS =
    "Missing required arguments";
inline constexpr std::string_view ARGUMENT_TYPE_MISMATCH =
    "Argument type mismatch";
inline constexpr std::string_view STRING_WIDTH_TOO_SMALL =
    "String argument width too small";
inline constexpr std::string_view STRING_WIDTH_TOO_LARGE =
    "String argument width too large";
inline constexpr std::string_view NO_ARGUMENTS_ACCEPTED =
    "Function accepts no arguments";
inline constexpr std::string_view CHARSET_GET_FAILED =
    "Could not retrieve the charset of the first argument.";
inline constexpr std::string_view CHARSET_SET_FAILED =
    "Could not set charset of return value.";
/* The status text of a function that needs SUPER, for a caller without. */
inline constexpr std::string_view SUPER_ACL_REQUIRED =
    "ERROR: SUPER_ACL required";
/* Followed by the exception's own text. */
inline constexpr std::string_view EXCEPTION_CAUGHT_WITH_TEXT =
    "Exception caught: ";
inline constexpr std::string_view EXCEPTION_CAUGHT = "Exception caught";

/* Writes prefix + text + detail into the host's message buffer
 * (QUARN_UDF_MESSAGE_SIZE bytes), cut to fit and always zero-terminated.
 * Allocates nothing. */
void write_message(char *message, std::string_view prefix,
                   std::string_view text,
                   std::string_view detail = {}) noexcept;

/* Tells the connection that `old_name` is deprecated for `new_name`. */
void warn_deprecated_name(const char *old_name, const char *new_name);

}  // namespace veilix

#endif
