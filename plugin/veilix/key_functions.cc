/* The key functions of veilix.
 *
 *   gen_key_load(path, key_name)  -> status text          needs SUPER
 *   gen_key_drop(key_name)        -> status text          needs SUPER
 *
 * Status texts are the function's value, never an SQL error:
 *   "ERROR: SUPER_ACL required"  the caller lacks SUPER (whatever the
 *                                arguments, even NULL ones)
 *   "Key load success"           the file's key is registered as key_name
 *   "Key load error"             refused, with one warning (code 11252)
 *                                that says why: the name is taken (the file
 *                                is then not opened), the file cannot be
 *                                opened or is not a regular file, group or
 *                                others may read or write it, or its first
 *                                line is not 64 hexadecimal digits
 *   "Key removed"                the key is gone from the registry
 *   "Key removal error"          no key of that name (also for NULL)
 *
 * A NULL or empty path or name of gen_key_load gives NULL; a constant
 * empty one is refused at init ("String argument width too small"). A key
 * dropped while a statement uses it stays valid for that statement. No
 * key byte ever appears in a result, a warning or the error log. Results
 * are declared latin1. The path is opened as given, by the host's process.
 */
#include <span>
#include <string>
#include <string_view>

#include "engine/key/key_registry.h"
#include "frame.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/udf.h"

namespace veilix {
namespace {

constexpr std::string_view GEN_KEY_LOAD_PREFIX = "GEN_KEY_LOAD: Error: ";
constexpr std::string_view GEN_KEY_DROP_PREFIX = "GEN_KEY_DROP: Error: ";

constexpr Arg_spec load_args[] = {
    {true, false, QUARN_STRING_RESULT, 1, 0},  // path
    {true, false, QUARN_STRING_RESULT, 1, 0},  // key name
};
constexpr Arg_spec drop_args[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},  // key name
};

constexpr std::string_view LOAD_SUCCESS = "Key load success";
constexpr std::string_view LOAD_ERROR = "Key load error";
constexpr std::string_view REMOVED = "Key removed";
constexpr std::string_view REMOVAL_ERROR = "Key removal error";

/* The host's message that carries one free text. */
constexpr unsigned FREE_TEXT_MESSAGE = 11252;

bool key_init(udf_init *initid, udf_args *args, char *message,
              std::span<const Arg_spec> table, std::string_view prefix) {
  initid->maybe_null = true;
  return guarded_init(message, prefix, [&] {
    return check_and_declare(initid, args, message, prefix, table,
                             Result_charset::LATIN1);
  });
}

/* Tells the connection why a key was not loaded. */
void warn_refused(const std::string &name, const std::string &why) {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return;
  const std::string text = "Key '" + name + "' not loaded: " + why;
  push_warning_printf(thd, QUARN_WARN_LEVEL_WARN, FREE_TEXT_MESSAGE,
                      ER_THD(thd, FREE_TEXT_MESSAGE), text.c_str());
}

}  // namespace
}  // namespace veilix

using namespace veilix;

extern "C" {

QUARN_EXPORT bool gen_key_load_init(udf_init *initid, udf_args *args,
                                    char *message) {
  return key_init(initid, args, message, load_args, GEN_KEY_LOAD_PREFIX);
}

QUARN_EXPORT char *gen_key_load(udf_init *, udf_args *args, char *result,
                                unsigned long *length, unsigned char *is_null,
                                unsigned char *error) {
  return guarded_row<char *>(error, [&]() -> char * {
    if (!has_super_privilege())
      return status_text(result, length, SUPER_ACL_REQUIRED);
    if (args_yield_null(args, load_args)) return null_result(is_null);
    const std::string name(string_argument(args, 1));
    std::string why;
    if (key_registry().load(std::string(string_argument(args, 0)), name, &why))
      return status_text(result, length, LOAD_SUCCESS);
    warn_refused(name, why);
    return status_text(result, length, LOAD_ERROR);
  });
}

QUARN_EXPORT bool gen_key_drop_init(udf_init *initid, udf_args *args,
                                    char *message) {
  return key_init(initid, args, message, drop_args, GEN_KEY_DROP_PREFIX);
}

QUARN_EXPORT char *gen_key_drop(udf_init *, udf_args *args, char *result,
                                unsigned long *length, unsigned char *is_null,
                                unsigned char *error) {
  return guarded_row<char *>(error, [&]() -> char * {
    if (!has_super_privilege())
      return status_text(result, length, SUPER_ACL_REQUIRED);
    if (args_yield_null(args, drop_args)) return null_result(is_null);
    const bool removed =
        key_registry().drop(std::string(string_argument(args, 0)));
    return status_text(result, length, removed ? REMOVED : REMOVAL_ERROR);
  });
}

}  // extern "C"
