/*
 * Decides, when a function is initialised, whether the call may go ahead, and declares the
 * character set of its result. The tests come first, so a refused call declares nothing;
 * Argument_table only chooses the table and the overload of check_and_declare that runs. The
 * functions that take a message buffer return true on failure with the text written there, while
 * check_arguments returns the reason itself. The remaining helpers write status texts and warnings
 * and read the connection's privileges.
 */
#include "arguments.h"

#include <algorithm>
#include <cstring>

#include "host/connection.h"
#include "host/plugin.h"

namespace veilix {

std::string check_arguments(const udf_args *args,
                            std::span<const Arg_spec> table) {
  if (!plugin_installed.load()) return std::string(NOT_INSTALLED);
  const size_t given = args->arg_count;
  // Refusing a surplus first also keeps table[i] in range below. With rows required, required,
  // optional, one argument is refused because row 1 is required, while two pass because row 2 is
  // optional.
  if (given > table.size()) return std::string(TOO_MANY_ARGUMENTS);
  // Tables list their required rows first, so the row right after the last
  // given argument decides.
  if (given < table.size() && table[given].required)
    return std::string(MISSING_REQUIRED_ARGUMENTS);
  for (size_t i = 0; i < given; ++i) {
    const Arg_spec &spec = table[i];
    if (args->arg_type[i] != spec.type)
      return std::string(ARGUMENT_TYPE_MISMATCH);
    // A string without a value yet has no width to test here; args_yield_null tests it for each
    // row. With min 4 and max 19, a constant of 3 bytes is refused and one of 4 or 19 passes.
    if (spec.type == QUARN_STRING_RESULT && args->args[i] != nullptr) {
      const uint64_t width = args->lengths[i];
      if (spec.min != 0 && width < spec.min)
        return std::string(STRING_WIDTH_TOO_SMALL);
      if (spec.max != 0 && width > spec.max)
        return std::string(STRING_WIDTH_TOO_LARGE);
    }
  }
  return {};
}

char *status_text(char *result, unsigned long *length,
                  std::string_view text) noexcept {
  // One byte is kept for the terminating zero, so a text exactly as long as the buffer loses its
  // last byte.
  const size_t n =
      std::min<size_t>(text.size(), QUARN_UDF_RESULT_BUFFER_SIZE - 1);
  std::memcpy(result, text.data(), n);
  result[n] = '\0';
  *length = n;
  return result;
}

bool has_super_privilege() {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return false;
  const security_context *context = thd_security_context(thd);
  return context != nullptr && (context->global_access & QUARN_SUPER_ACL) != 0;
}

void push_free_text_warning(const std::string &text) {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return;
  // ER_THD supplies the format and the text is only its argument, so percent signs in the text are
  // not interpreted.
  push_warning_printf(thd, QUARN_WARN_LEVEL_WARN, FREE_TEXT_MESSAGE,
                      ER_THD(thd, FREE_TEXT_MESSAGE), text.c_str());
}

bool inherit_result_charset(udf_init *initid, udf_args *args, char *message,
                            std::string_view prefix) {
  // Loaded once, so that the null test and both calls below use the same pointer.
  udf_metadata_service *service = udf_metadata.load();
  void *charset = nullptr;
  // Reads argument 0 without looking at arg_count, so a function declared OF_FIRST_ARGUMENT should
  // have a required first row. A null service is reported as a failed get.
  if (service == nullptr ||
      service->argument_get(args, "charset", 0, &charset) != 0) {
    write_message(message, prefix, CHARSET_GET_FAILED);
    return true;
  }
  if (service->result_set(initid, "charset", charset) != 0) {
    write_message(message, prefix, CHARSET_SET_FAILED);
    return true;
  }
  return false;
}

bool set_latin1_result_charset(udf_init *initid, char *message,
                               std::string_view prefix) {
  udf_metadata_service *service = udf_metadata.load();
  // Static, so the pointer handed to the service stays valid after this function returns.
  static const char latin1[] = "latin1";
  if (service == nullptr ||
      service->result_set(initid, "charset", const_cast<char *>(latin1)) != 0) {
    write_message(message, prefix, CHARSET_SET_FAILED);
    return true;
  }
  return false;
}

namespace {

bool declare(udf_init *initid, udf_args *args, char *message,
             std::string_view prefix, Result_charset charset) {
  switch (charset) {
    case Result_charset::LATIN1:
      return set_latin1_result_charset(initid, message, prefix);
    case Result_charset::OF_FIRST_ARGUMENT:
      return inherit_result_charset(initid, args, message, prefix);
    // Succeeds without asking the metadata service at all.
    case Result_charset::UNDECLARED:
      break;
  }
  return false;
}

}  // namespace

bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, std::span<const Arg_spec> table,
                       Result_charset charset) {
  const std::string reason = check_arguments(args, table);
  if (!reason.empty()) {
    write_message(message, prefix, reason);
    return true;
  }
  return declare(initid, args, message, prefix, charset);
}

bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, No_arguments,
                       Result_charset charset) {
  if (!plugin_installed.load()) {
    write_message(message, prefix, NOT_INSTALLED);
    return true;
  }
  if (args->arg_count != 0) {
    write_message(message, prefix, NO_ARGUMENTS_ACCEPTED);
    return true;
  }
  return declare(initid, args, message, prefix, charset);
}

bool Argument_table::check_and_declare(udf_init *initid, udf_args *args,
                                       char *message, std::string_view prefix,
                                       Result_charset charset) const {
  // The namespace is spelled out because the plain name would find this member function instead of
  // the free overloads.
  if (none_)
    return veilix::check_and_declare(initid, args, message, prefix,
                                     NO_ARGUMENTS, charset);
  // The chooser runs before check_arguments has tested anything, so it must cope with any number
  // and type of arguments, including none.
  return veilix::check_and_declare(initid, args, message, prefix,
                                   choose_ != nullptr ? choose_(args) : rows_,
                                   charset);
}

}  // namespace veilix
