/* The exports of a loadable function, made from its row of
 * function_list.h at the end of the file that defines what the row names:
 * NAME_init (function_init: the result's flags, the argument checks and
 * character set, then the row's init step), NAME (the row function inside
 * guarded_row) and NAME_deinit (release_call_state). The guards keep every
 * exception from crossing the host edge.
 */
#ifndef VEILIX_EXPORTS_H
#define VEILIX_EXPORTS_H

#include <exception>
#include <string_view>

#include "arguments.h"
#include "call_state.h"
#include "function_list.h"
#include "host/plugin.h"
#include "host/udf.h"
#include "messages.h"

namespace veilix {

/* Runs `body` (returning true to refuse the call); an exception becomes
 * prefix + "Exception caught: " + its text (or prefix + "Exception
 * caught") and a refusal. */
template <typename Body>
bool guarded_init(char *message, std::string_view prefix,
                  Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    write_message(message, prefix, EXCEPTION_CAUGHT_WITH_TEXT, e.what());
  } catch (...) {
    write_message(message, prefix, EXCEPTION_CAUGHT);
  }
  return true;
}

/* Runs a row's `body`; an exception sets *error and gives T{} (null or 0). */
template <typename T, typename Body>
T guarded_row(unsigned char *error, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    *error = 1;
    return T{};
  }
}

/* The row functions: the signatures of the NAME exports, without the
 * guard, which the export adds. */
using String_row_function = char *(udf_init *initid, udf_args *args,
                                   char *result, unsigned long *length,
                                   unsigned char *is_null,
                                   unsigned char *error);
using Int_row_function = long long(udf_init *initid, udf_args *args,
                                   unsigned char *is_null,
                                   unsigned char *error);

/* The return type of a string row, named so that the export macros read
 * as declarations. */
using Result_bytes = char *;

/* What a row of function_list.h says after its name, result and state
 * family, as designated initialisers: the argument table, the result's
 * character set, its longest length (0 keeps the host's), the step
 * NAME_init takes after its checks (none: nothing to bind) and the row
 * function. */
template <typename Row>
struct Function_fields {
  Argument_table arguments;
  Result_charset charset;
  unsigned long max_length = 0;
  void (*init_step)(udf_init *initid, udf_args *args) = nullptr;
  Row *row = nullptr;
};

/* The body of every NAME_init: the result's flags as the state family
 * implies (never NULL for TEXT; a value that changes from row to row for
 * a state that draws) and the row's length, the argument checks and the
 * result's character set, then the init step. It takes the fields of the
 * row's Function_fields but the row function, each a constant copy, so that
 * the record itself is only read when the program is compiled: its row
 * function is then called from its export alone, where it is inlined. */
template <State_family FAMILY>
bool function_init(udf_init *initid, udf_args *args, char *message,
                   std::string_view prefix, Argument_table arguments,
                   Result_charset charset, unsigned long max_length,
                   void (*init_step)(udf_init *, udf_args *)) noexcept {
  initid->maybe_null = FAMILY != State_family::TEXT;
  if (FAMILY == State_family::DRAWING || FAMILY == State_family::GENERATOR)
    initid->const_item = false;
  if (max_length != 0) initid->max_length = max_length;
  return guarded_init(message, prefix, [&] {
    if (arguments.check_and_declare(initid, args, message, prefix, charset))
      return true;
    if (init_step != nullptr) init_step(initid, args);
    return false;
  });
}

}  // namespace veilix

/* The exports of one row of function_list.h, at file scope of the file
 * that defines the row's table, init step and row function. NAME_deinit is
 * defined for every row; the export list, made from the compiled function
 * table, exports it only for a state family that keeps a call state. */
#define VEILIX_DEFINE_FUNCTION(name, result, state, ...)                       \
  namespace {                                                                  \
  constexpr auto name##_fields = [] {                                          \
    using enum ::veilix::Result_charset;                                       \
    return ::veilix::Function_fields<::veilix::VEILIX_ROW_FUNCTION_##result>{  \
        __VA_ARGS__};                                                          \
  }();                                                                         \
  static_assert(name##_fields.row != nullptr, #name " names no row function"); \
  }                                                                            \
  extern "C" QUARN_EXPORT bool name##_init(udf_init *initid, udf_args *args,   \
                                           char *message) {                    \
    constexpr ::veilix::Argument_table arguments = name##_fields.arguments;    \
    return ::veilix::function_init<::veilix::State_family::state>(             \
        initid, args, message, ::veilix::name##_prefix, arguments,             \
        name##_fields.charset, name##_fields.max_length,                       \
        name##_fields.init_step);                                              \
  }                                                                            \
  VEILIX_ROW_##result(name, name##_fields.row) VEILIX_DEINIT(name)

#define VEILIX_DEINIT(name)                                      \
  extern "C" QUARN_EXPORT void name##_deinit(udf_init *initid) { \
    ::veilix::release_call_state(initid);                        \
  }

#define VEILIX_ROW_FUNCTION_STRING String_row_function
#define VEILIX_ROW_FUNCTION_INTEGER Int_row_function

#define VEILIX_ROW_STRING(name, row)                                         \
  extern "C" QUARN_EXPORT ::veilix::Result_bytes name(                       \
      udf_init *initid, udf_args *args, char *result, unsigned long *length, \
      unsigned char *is_null, unsigned char *error) {                        \
    return ::veilix::guarded_row<char *>(error, [&] {                        \
      return row(initid, args, result, length, is_null, error);              \
    });                                                                      \
  }
#define VEILIX_ROW_INTEGER(name, row)                                      \
  extern "C" QUARN_EXPORT long long name(udf_init *initid, udf_args *args, \
                                         unsigned char *is_null,           \
                                         unsigned char *error) {           \
    return ::veilix::guarded_row<long long>(                               \
        error, [&] { return row(initid, args, is_null, error); });         \
  }

/* The exports of an alias row: the new name's, after a warning at init. */
#define VEILIX_DEFINE_ALIAS(old_name, new_name, result, state) \
  extern "C" QUARN_EXPORT bool old_name##_init(                \
      udf_init *initid, udf_args *args, char *message) {       \
    ::veilix::warn_deprecated_name(#old_name, #new_name);      \
    return new_name##_init(initid, args, message);             \
  }                                                            \
  VEILIX_ALIAS_ROW_##result(old_name, new_name)                \
      VEILIX_ALIAS_DEINIT(old_name, new_name)

#define VEILIX_ALIAS_DEINIT(old_name, new_name)                      \
  extern "C" QUARN_EXPORT void old_name##_deinit(udf_init *initid) { \
    new_name##_deinit(initid);                                       \
  }

#define VEILIX_ALIAS_ROW_STRING(old_name, new_name)                          \
  extern "C" QUARN_EXPORT ::veilix::Result_bytes old_name(                   \
      udf_init *initid, udf_args *args, char *result, unsigned long *length, \
      unsigned char *is_null, unsigned char *error) {                        \
    return new_name(initid, args, result, length, is_null, error);           \
  }
#define VEILIX_ALIAS_ROW_INTEGER(old_name, new_name)                           \
  extern "C" QUARN_EXPORT long long old_name(udf_init *initid, udf_args *args, \
                                             unsigned char *is_null,           \
                                             unsigned char *error) {           \
    return new_name(initid, args, is_null, error);                             \
  }

#endif
