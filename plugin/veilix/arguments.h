/* A loadable function's arguments and result as veilix reads and writes
 * them: argument tables and their two tests (check_arguments at
 * NAME_init, args_yield_null per row), the values of a row's arguments,
 * its status texts and NULL, the SUPER check, and the result's character
 * set declared through the host's metadata service.
 */
#ifndef VEILIX_ARGUMENTS_H
#define VEILIX_ARGUMENTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "host/services.h"
#include "host/udf.h"
#include "messages.h"

namespace veilix {

/* ---- Plug-in state (defined with the lifecycle in veilix.cc) ---- */

/* True between a successful plug-in initialisation and its
 * de-initialisation. Every NAME_init refuses while it is false. */
extern std::atomic<bool> plugin_installed;
/* The host's "quarn_udf_metadata" service, null while the plug-in is not
 * initialised. */
extern std::atomic<udf_metadata_service *> udf_metadata;

/* ---- Argument tables ---- */

/* One row of a function's argument table; row n describes argument n.
 * min/max: string byte lengths or integer values; 0 = no bound. */
struct Arg_spec {
  bool required;
  bool nullable;
  quarn_arg_type type;
  uint64_t min;
  uint64_t max;
};

/* Empty when the call may proceed, else the reason (one of the texts of
 * messages.h): not installed, too many arguments, missing required argument,
 * type mismatch, constant string too short or too long. */
std::string check_arguments(const udf_args *args,
                            std::span<const Arg_spec> table);

/* True when the row must return SQL NULL: a NULL where the row is not
 * nullable, an integer that is negative or out of its row's bounds (only
 * when the row has bounds), a string outside its row's widths. Arguments
 * beyond the table are not looked at (check_arguments refused them). */
inline bool args_yield_null(const udf_args *args, const Arg_spec *table,
                            size_t rows) {
  const size_t given = args->arg_count < rows ? args->arg_count : rows;
  for (size_t i = 0; i < rows && i < given; ++i)
    if (!table[i].nullable && args->args[i] == nullptr) return true;
  for (size_t i = 0; i < rows && i < given; ++i) {
    const Arg_spec &spec = table[i];
    const char *value = args->args[i];
    switch (args->arg_type[i]) {
      case QUARN_INT_RESULT: {
        if ((spec.min == 0 && spec.max == 0) || value == nullptr) break;
        int64_t number;
        std::memcpy(&number, value, sizeof number);
        if (number < 0) return true;
        const uint64_t u = static_cast<uint64_t>(number);
        if (u < spec.min || u > spec.max) return true;
        break;
      }
      case QUARN_STRING_RESULT: {
        if (value == nullptr) break;
        const uint64_t width = args->lengths[i];
        if (spec.min != 0 && width < spec.min) return true;
        if (spec.max != 0 && width > spec.max) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}
inline bool args_yield_null(const udf_args *args,
                            std::span<const Arg_spec> table) {
  return args_yield_null(args, table.data(), table.size());
}
/* The same for a function's constant table: inlined with the table's rows
 * known, so a row pays only for the tests its table asks for. */
template <size_t N>
inline bool args_yield_null(const udf_args *args, const Arg_spec (&table)[N]) {
  return args_yield_null(args, table, N);
}

/* ---- Row arguments and results ---- */

/* The bytes of string argument `i`; a NULL value gives the empty view. */
inline std::string_view string_argument(const udf_args *args, unsigned i) {
  const char *value = args->args[i];
  return value == nullptr ? std::string_view()
                          : std::string_view(value, args->lengths[i]);
}

/* The value of integer argument `i`. Requires a value (not NULL). */
inline int64_t int_argument(const udf_args *args, unsigned i) {
  int64_t value;
  std::memcpy(&value, args->args[i], sizeof value);
  return value;
}

/* A string row's SQL NULL: sets *is_null and returns null. */
inline char *null_result(unsigned char *is_null) {
  *is_null = 1;
  return nullptr;
}

/* Copies a status text with its terminating zero into the host's result
 * buffer (QUARN_UDF_RESULT_BUFFER_SIZE bytes; a longer text is cut) and
 * returns the buffer, with the length without the zero. */
char *status_text(char *result, unsigned long *length,
                  std::string_view text) noexcept;

/* Whether the connection this thread serves holds SUPER. No connection or
 * no security context: no privilege. */
bool has_super_privilege();

/* The host's message number whose text is one free text ("%s"). */
inline constexpr unsigned FREE_TEXT_MESSAGE = 11252;

/* Pushes a warning FREE_TEXT_MESSAGE with `text` to the connection this
 * thread serves; without a connection, nothing. */
void push_free_text_warning(const std::string &text);

/* ---- Result character set (through udf_metadata) ---- */

/* Declares the result's character set to be that of argument 1. True on
 * failure, with prefix + CHARSET_GET_FAILED / CHARSET_SET_FAILED written. */
bool inherit_result_charset(udf_init *initid, udf_args *args, char *message,
                            std::string_view prefix);
/* Declares the result's character set to be "latin1". True on failure,
 * with prefix + CHARSET_SET_FAILED written. */
bool set_latin1_result_charset(udf_init *initid, char *message,
                               std::string_view prefix);

/* What a NAME_init declares as its result's character set. */
enum class Result_charset { LATIN1, OF_FIRST_ARGUMENT, UNDECLARED };

/* The first steps of a NAME_init with an argument table: check_arguments,
 * then the result's character set as `charset` says. True on a refusal,
 * with prefix + the reason written. */
bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, std::span<const Arg_spec> table,
                       Result_charset charset);

/* The argument table of a function that takes no argument. */
struct No_arguments {};
inline constexpr No_arguments NO_ARGUMENTS{};

/* check_and_declare for a function without arguments: refuses while the
 * plug-in is not installed (NOT_INSTALLED) and for any argument
 * (NO_ARGUMENTS_ACCEPTED). */
bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, No_arguments,
                       Result_charset charset);

/* What a function's row of function_list.h gives as its arguments: an
 * argument table (an array of Arg_spec), NO_ARGUMENTS, or a function that
 * picks the table by the arguments' types (for an argument that may have
 * either of two types; nothing is converted). Made implicitly, so that a
 * row names its table as it is. */
class Argument_table {
 public:
  using Chooser = std::span<const Arg_spec> (*)(const udf_args *args);

  template <size_t N>
  constexpr Argument_table(const Arg_spec (&rows)[N]) : rows_(rows) {}
  constexpr Argument_table(No_arguments) : none_(true) {}
  constexpr Argument_table(Chooser choose) : choose_(choose) {}

  /* check_and_declare with the table this stands for. */
  bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                         std::string_view prefix, Result_charset charset) const;

 private:
  std::span<const Arg_spec> rows_;
  bool none_ = false;
  Chooser choose_ = nullptr;
};

}  // namespace veilix

#endif
