/* The keyed pseudonym functions of veilix.
 *
 *   pseudo_email(text, key_name)       aaaaa.bbbbbbb@example.com
 *   pseudo_pan(text, key_name)         as many digits as the text holds
 *       (12..19, else NULL), first 1..9, a valid Luhn check digit; only
 *       the text's digits count, so '4111 1111 1111 1111' and
 *       '4111111111111111' give the same pseudonym
 *   pseudo_ssn(text, key_name)         AAA-GG-SSSS, area 900..999
 *   pseudo_us_phone(text, key_name)    1-555-DDD-DDDD
 *   pseudo_range(value, low, high, key_name)   INTEGER in [low, high]
 *   pseudo_dictionary(text, dictionary_name, key_name)   a term of the
 *       dictionary; depends on the dictionary's content, not on its name
 *   pseudo_text(text, key_name)        each ASCII letter a letter of the
 *       same case, each digit a digit, every other byte kept
 *
 * The same input under the same key gives the same output in every
 * session, process and release; another key gives an unrelated one (the
 * derivation: engine/pseudonym.h). The empty text has a pseudonym of its
 * own like any other (pseudo_text('') is '').
 *
 * NULL and errors: a NULL argument, a key that is not loaded, a dictionary
 * that is not loaded and pseudo_range with low > high give NULL. A
 * statement looks each key name up once and keeps that key to its end,
 * even if the key is dropped or replaced meanwhile (statement_key.h).
 * pseudo_text declares its result in the text's character set, the others
 * latin1. Init failures write "<NAME>: Error: " and the reason. The
 * exports are made from the rows in function_list.h.
 */
#include <span>
#include <string>
#include <string_view>

#include "engine/dictionary/registry.h"
#include "engine/pseudonym.h"
#include "frame.h"
#include "host/plugin.h"
#include "host/udf.h"
#include "pseudonym_call.h"

namespace veilix {
namespace {

constexpr Arg_spec text_args[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},  // text
    {true, false, QUARN_STRING_RESULT, 0, 0},  // key name
};
constexpr Arg_spec range_args[] = {
    {true, false, QUARN_INT_RESULT, 0, 0},     // value
    {true, false, QUARN_INT_RESULT, 0, 0},     // lower bound
    {true, false, QUARN_INT_RESULT, 0, 0},     // upper bound
    {true, false, QUARN_STRING_RESULT, 0, 0},  // key name
};
constexpr Arg_spec dictionary_args[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},  // text
    {true, false, QUARN_STRING_RESULT, 0, 0},  // dictionary name
    {true, false, QUARN_STRING_RESULT, 0, 0},  // key name
};

/* pseudo_email, pseudo_ssn and pseudo_us_phone: a pseudonym of SIZE
 * bytes, which the engine's MAKE writes. */
template <size_t SIZE, auto MAKE>
char *fixed_row(udf_init *initid, udf_args *args, char *, unsigned long *length,
                unsigned char *is_null, unsigned char *) {
  if (args_yield_null(args, text_args)) return null_result(is_null);
  Pseudonym_call *call = keyed_call(initid, args, 1);
  if (call == nullptr) return null_result(is_null);
  call->result.resize(SIZE);
  (call->engine().*MAKE)(string_argument(args, 0), call->result.data());
  *length = SIZE;
  return call->result.data();
}

char *pan_row(udf_init *initid, udf_args *args, char *, unsigned long *length,
              unsigned char *is_null, unsigned char *) {
  if (args_yield_null(args, text_args)) return null_result(is_null);
  Pseudonym_call *call = keyed_call(initid, args, 1);
  if (call == nullptr) return null_result(is_null);
  call->result.resize(Pseudonym_engine::PAN_MAX_DIGITS);
  const size_t n =
      call->engine().pan(string_argument(args, 0), call->result.data());
  if (n == 0) return null_result(is_null);
  *length = n;
  return call->result.data();
}

char *text_row(udf_init *initid, udf_args *args, char *result,
               unsigned long *length, unsigned char *is_null, unsigned char *) {
  if (args_yield_null(args, text_args)) return null_result(is_null);
  Pseudonym_call *call = keyed_call(initid, args, 1);
  if (call == nullptr) return null_result(is_null);
  const std::string_view text = string_argument(args, 0);
  // The empty text keeps a value: the host's own buffer, terminated.
  if (text.empty()) {
    result[0] = '\0';
    *length = 0;
    return result;
  }
  call->result.resize(text.size());
  call->engine().text(text, call->result.data());
  *length = text.size();
  return call->result.data();
}

char *dictionary_row(udf_init *initid, udf_args *args, char *,
                     unsigned long *length, unsigned char *is_null,
                     unsigned char *) {
  if (args_yield_null(args, dictionary_args)) return null_result(is_null);
  Pseudonym_call *call = keyed_call(initid, args, 2);
  if (call == nullptr) return null_result(is_null);
  call->dictionary_name.assign(string_argument(args, 1));
  {
    // The term is copied before the hold ends: the dictionary may be
    // dropped as soon as the lock is free.
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::READ);
    auto it = dictionary_registry.dictionaries.find(call->dictionary_name);
    if (it == dictionary_registry.dictionaries.end())
      return null_result(is_null);
    const IDictionary<std::string> &dictionary = *it->second;
    call->result.assign(dictionary.term_at(
        call->engine().index(string_argument(args, 0), dictionary.size())));
  }
  *length = call->result.size();
  return call->result.data();
}

long long range_row(udf_init *initid, udf_args *args, unsigned char *is_null,
                    unsigned char *) {
  if (args_yield_null(args, range_args)) {
    *is_null = 1;
    return 0;
  }
  const int64_t low = int_argument(args, 1), high = int_argument(args, 2);
  Pseudonym_call *call = low <= high ? keyed_call(initid, args, 3) : nullptr;
  if (call == nullptr) {
    *is_null = 1;
    return 0;
  }
  return call->engine().range(int_argument(args, 0), low, high);
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_PSEUDONYM_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
