/* The dictionary functions of veilix.
 *
 *   gen_dictionary_load(path, name)  -> status text          needs SUPER
 *   gen_dictionary_drop(name)        -> status text          needs SUPER
 *   gen_dictionary_list()            -> the loaded dictionaries
 *   gen_dictionary(name)             -> random term, or NULL
 *   gen_blocklist(term, blocklist, replacement)
 *                                    -> term, a random replacement, or NULL
 *   gen_blacklist(...)               -> as gen_blocklist, plus warning 1287
 *
 * Status texts are the function's value, never an SQL error:
 *   "ERROR: SUPER_ACL required"  the caller lacks SUPER (whatever the
 *                                arguments, even NULL ones)
 *   "Dictionary load success"    the file's terms are registered as `name`
 *   "Dictionary load error"      refused, with one warning (code 11252)
 *                                "Dictionary 'NAME' not loaded: " and why:
 *                                `name` is taken (the file is then not
 *                                opened), the file does not exist, may not
 *                                be read or cannot be opened, it is not a
 *                                regular file (a FIFO, a device or a
 *                                folder), reading it fails at a line, a
 *                                line holds a term of more than 16 MiB, it
 *                                holds no term, or the memory ran out
 *   "Dictionary removed"         the dictionary is gone
 *   "Dictionary removal error"   no dictionary of that name (also for NULL)
 *
 * gen_dictionary_list() gives "name:terms, name:terms, ..." for every loaded
 * dictionary, in byte-wise order of the names, with its number of distinct
 * terms; the empty text when none is loaded. Like gen_dictionary, which
 * any user may call with any name, it needs no privilege; it takes no
 * argument.
 *
 * NULL and errors:
 *   - gen_dictionary_load: a NULL or empty path or name gives NULL; a
 *     constant empty one is refused at init ("String argument width too
 *     small").
 *   - gen_dictionary: NULL for a NULL name or a name that is not loaded;
 *     every row draws anew.
 *   - gen_blocklist: NULL when an argument is NULL, for an empty term, and
 *     when the blocklist dictionary (or, for a listed term, the replacement
 *     dictionary) is not loaded. A term the blocklist does not hold comes
 *     back unchanged. Comparison is byte for byte.
 *   - Init failures write "<NAME>: Error: " and the reason (gen_blacklist
 *     uses the GEN_BLOCKLIST prefix). An exception in a row sets the row's
 *     error flag.
 * Results are declared latin1. The path is opened exactly as given, by the
 * host's process: that is why loading needs SUPER.
 */
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "activity_log.h"
#include "engine/dictionary/dictionary_token.h"
#include "engine/dictionary/registry.h"
#include "frame.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/udf.h"

namespace veilix {
namespace {

constexpr Arg_spec load_args[] = {
    {true, false, QUARN_STRING_RESULT, 1, 0},  // path
    {true, false, QUARN_STRING_RESULT, 1, 0},  // dictionary name
};
// Shared by gen_dictionary_drop and gen_dictionary.
constexpr Arg_spec name_args[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},  // dictionary name
};
constexpr Arg_spec blocklist_args[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},  // term
    {true, false, QUARN_STRING_RESULT, 0, 0},  // blocklist dictionary
    {true, false, QUARN_STRING_RESULT, 0, 0},  // replacement dictionary
};

constexpr std::string_view LOAD_SUCCESS = "Dictionary load success";
constexpr std::string_view LOAD_ERROR = "Dictionary load error";
constexpr std::string_view REMOVED = "Dictionary removed";
constexpr std::string_view REMOVAL_ERROR = "Dictionary removal error";

/* The bytes of argument `i` as a string; a NULL value gives the empty
 * string. */
std::string argument(const udf_args *args, unsigned i) {
  return std::string(string_argument(args, i));
}

char *load_row(udf_init *, udf_args *args, char *result, unsigned long *length,
               unsigned char *is_null, unsigned char *) {
  if (!has_super_privilege())
    return status_text(result, length, SUPER_ACL_REQUIRED);
  if (args_yield_null(args, load_args)) return null_result(is_null);
  std::string path = argument(args, 0);
  std::string name = argument(args, 1);
  std::string why;
  if (load_dictionary(path, name, &why))
    return status_text(result, length, LOAD_SUCCESS);
  push_free_text_warning("Dictionary '" + name + "' not loaded: " + why);
  return status_text(result, length, LOAD_ERROR);
}

char *drop_row(udf_init *, udf_args *args, char *result, unsigned long *length,
               unsigned char *is_null, unsigned char *) {
  if (!has_super_privilege())
    return status_text(result, length, SUPER_ACL_REQUIRED);
  if (args_yield_null(args, name_args)) return null_result(is_null);
  bool removed = drop_dictionary(argument(args, 0));
  return status_text(result, length, removed ? REMOVED : REMOVAL_ERROR);
}

char *list_row(udf_init *initid, udf_args *, char *, unsigned long *length,
               unsigned char *, unsigned char *) {
  std::string text;
  for (const auto &[name, terms] : dictionary_registry.term_counts()) {
    if (!text.empty()) text += ", ";
    text += name;
    text += ':';
    text += std::to_string(terms);
  }
  return call_text(initid, std::move(text), length);
}

char *dictionary_row(udf_init *initid, udf_args *args, char *,
                     unsigned long *length, unsigned char *is_null,
                     unsigned char *) {
  if (args_yield_null(args, name_args)) return null_result(is_null);
  // The token views the row's name: a row allocates nothing.
  return run_token(
      bind_token<Dictionary_token>(initid, string_argument(args, 0)), {},
      length, is_null);
}

char *blocklist_row(udf_init *initid, udf_args *args, char *,
                    unsigned long *length, unsigned char *is_null,
                    unsigned char *) {
  if (args_yield_null(args, blocklist_args)) return null_result(is_null);
  return run_token(
      bind_token<Dictionary_token>(initid, string_argument(args, 2),
                                   string_argument(args, 1)),
      string_argument(args, 0), length, is_null);
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_DICTIONARY_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
