/* The key functions of veilix.
 *
 *   gen_key_load(path, key_name)     -> status text          needs SUPER
 *   gen_key_replace(path, key_name)  -> status text          needs SUPER
 *   gen_key_drop(key_name)           -> status text          needs SUPER
 *   gen_key_list()                   -> the loaded keys      needs SUPER
 *
 * Status texts are the function's value, never an SQL error:
 *   "ERROR: SUPER_ACL required"  the caller lacks SUPER (whatever the
 *                                arguments, even NULL ones)
 *   "Key load success"           the file's key is registered as key_name
 *   "Key load error"             refused, with one warning (code 11252)
 *                                "Key 'NAME' not loaded: " and why: the
 *                                name is taken (the file is then not
 *                                opened), the file cannot be opened or is
 *                                not a regular file, is owned by neither
 *                                the server's user nor root, has a mode
 *                                other than 0600 or 0400, or its first line
 *                                is not 64 hexadecimal digits; every reason
 *                                names the file
 *   "Key replace success"        the file's key is now the one of key_name:
 *                                statements that hold the old key keep it to
 *                                their end, later ones get the new key, and
 *                                the old one is wiped when its last
 *                                statement ends
 *   "Key replace error"          refused, with one warning (11252) "Key
 *                                'NAME' not replaced: " and why: no key of
 *                                that name is loaded (the file is then not
 *                                opened), or the file is refused as by
 *                                gen_key_load; the loaded key stays
 *   "Key removed"                the key is gone from the registry
 *   "Key removal error"          no key of that name (also for NULL)
 *
 * gen_key_list() gives "name:check, name:check, ..." for every loaded key,
 * in byte-wise order of the names, where check is the key's check value
 * (8 hex digits, engine/key/key_check_value.h); the empty text when no key
 * is loaded. It takes no argument.
 *
 * A NULL or empty path or name of gen_key_load and gen_key_replace gives
 * NULL; a constant empty one is refused at init ("String argument width too
 * small"). A key dropped or replaced while a statement uses it stays valid
 * for that statement. No key byte ever appears in a result, a warning or
 * the error log. Results are declared latin1. The path is opened as given,
 * by the host's process.
 */
#include <span>
#include <string>
#include <string_view>

#include "activity_log.h"
#include "engine/key/key_check_value.h"
#include "engine/key/key_registry.h"
#include "frame.h"
#include "host/plugin.h"
#include "host/udf.h"

namespace veilix {
namespace {

// Shared by gen_key_load and gen_key_replace.
constexpr Arg_spec load_args[] = {
    {true, false, QUARN_STRING_RESULT, 1, 0},  // path
    {true, false, QUARN_STRING_RESULT, 1, 0},  // key name
};
constexpr Arg_spec drop_args[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},  // key name
};

constexpr std::string_view LOAD_SUCCESS = "Key load success";
constexpr std::string_view LOAD_ERROR = "Key load error";
constexpr std::string_view REPLACE_SUCCESS = "Key replace success";
constexpr std::string_view REPLACE_ERROR = "Key replace error";
constexpr std::string_view REMOVED = "Key removed";
constexpr std::string_view REMOVAL_ERROR = "Key removal error";

/* Tells the connection why a key was not loaded or replaced (`what`). */
void warn_refused(const std::string &name, std::string_view what,
                  const std::string &why) {
  push_free_text_warning("Key '" + name + "' not " + std::string(what) + ": " +
                         why);
}

/* What gen_key_load and gen_key_replace differ in: the registry's change
 * and the status texts of its outcome. */
struct Key_change {
  bool (*change)(const std::string &path, const std::string &name,
                 std::string *why);
  std::string_view success;
  std::string_view failure;
  std::string_view what;  // in the warning of a refusal
};
constexpr Key_change KEY_LOAD{load_key, LOAD_SUCCESS, LOAD_ERROR, "loaded"};
constexpr Key_change KEY_REPLACE{replace_key, REPLACE_SUCCESS, REPLACE_ERROR,
                                 "replaced"};

/* The row of gen_key_load and gen_key_replace. */
template <const Key_change &CHANGE>
char *change_row(udf_init *, udf_args *args, char *result,
                 unsigned long *length, unsigned char *is_null,
                 unsigned char *) {
  if (!has_super_privilege())
    return status_text(result, length, SUPER_ACL_REQUIRED);
  if (args_yield_null(args, load_args)) return null_result(is_null);
  const std::string name(string_argument(args, 1));
  std::string why;
  if (CHANGE.change(std::string(string_argument(args, 0)), name, &why))
    return status_text(result, length, CHANGE.success);
  warn_refused(name, CHANGE.what, why);
  return status_text(result, length, CHANGE.failure);
}

/* "name:check, ..." of every loaded key, in the registry's order. */
std::string key_list() {
  std::string text;
  for (const auto &[name, key] : key_registry().keys()) {
    if (!text.empty()) text += ", ";
    text += name;
    text += ':';
    text += key_check_value(*key);
  }
  return text;
}

char *drop_row(udf_init *, udf_args *args, char *result, unsigned long *length,
               unsigned char *is_null, unsigned char *) {
  if (!has_super_privilege())
    return status_text(result, length, SUPER_ACL_REQUIRED);
  if (args_yield_null(args, drop_args)) return null_result(is_null);
  const bool removed = drop_key(std::string(string_argument(args, 0)));
  return status_text(result, length, removed ? REMOVED : REMOVAL_ERROR);
}

char *list_row(udf_init *initid, udf_args *, char *result,
               unsigned long *length, unsigned char *, unsigned char *) {
  if (!has_super_privilege())
    return status_text(result, length, SUPER_ACL_REQUIRED);
  return call_text(initid, key_list(), length);
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_KEY_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
