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
 * latin1. Init failures write "<NAME>: Error: " and the reason.
 */
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/dictionary/registry.h"
#include "engine/pseudonym.h"
#include "frame.h"
#include "host/plugin.h"
#include "host/udf.h"
#include "statement_key.h"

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

/* The per-call state: the statement's key and its pseudonym engine, and
 * the buffers the rows reuse. */
class Pseudonym_call final : public Call_state_base {
 public:
  /* Makes engine() that of `key_name`'s key (looked up as
   * statement_key.h says); false when no such key is loaded. */
  bool use_key(std::string_view key_name) {
    key_.use(key_name, [this](const Secret_key *key) {
      engine_.reset();
      if (key != nullptr) engine_.emplace(*key);
    });
    return engine_.has_value();
  }
  /* Requires a use_key that returned true. */
  Pseudonym_engine &engine() { return *engine_; }

  std::string result;           // the last row's bytes
  std::string dictionary_name;  // the last row's, for the registry lookup

 private:
  Statement_key key_;
  std::optional<Pseudonym_engine> engine_;
};

/* The row's call with the engine of the key that argument `key` names;
 * null (the row is NULL) when the call has no state or no such key is
 * loaded. */
Pseudonym_call *keyed_call(udf_init *initid, const udf_args *args,
                           unsigned key) {
  auto *call = static_cast<Pseudonym_call *>(
      reinterpret_cast<Call_state_base *>(initid->ptr));
  if (call == nullptr || !call->use_key(string_argument(args, key)))
    return nullptr;
  return call;
}

/* Every init: flags, the table, the result's character set, then the call
 * state, with the key looked up already when its name is a constant. */
bool pseudonym_init(udf_init *initid, udf_args *args, char *message,
                    std::string_view prefix, std::span<const Arg_spec> table,
                    unsigned long max_length, Result_charset charset) {
  initid->maybe_null = true;
  if (max_length != 0) initid->max_length = max_length;
  return guarded_init(message, prefix, [&] {
    if (check_and_declare(initid, args, message, prefix, table, charset))
      return true;
    auto call = std::make_unique<Pseudonym_call>();
    call->result.reserve(32);
    const unsigned key = static_cast<unsigned>(table.size()) - 1;
    if (args->args[key] != nullptr) call->use_key(string_argument(args, key));
    install_call_state(std::move(call), initid);
    return false;
  });
}

/* The row of a text function whose pseudonym has `size` bytes: `make`
 * writes them. */
template <typename Make>
char *fixed_row(udf_init *initid, udf_args *args, unsigned long *length,
                unsigned char *is_null, unsigned char *error, size_t size,
                Make &&make) {
  return guarded_row<char *>(error, [&]() -> char * {
    if (args_yield_null(args, text_args)) return null_result(is_null);
    Pseudonym_call *call = keyed_call(initid, args, 1);
    if (call == nullptr) return null_result(is_null);
    call->result.resize(size);
    make(call->engine(), string_argument(args, 0), call->result.data());
    *length = size;
    return call->result.data();
  });
}

}  // namespace
}  // namespace veilix

using namespace veilix;

extern "C" {

QUARN_EXPORT bool pseudo_email_init(udf_init *initid, udf_args *args,
                                    char *message) {
  return pseudonym_init(initid, args, message,
                        "PSEUDO_EMAIL: Error: ", text_args,
                        Pseudonym_engine::EMAIL_LENGTH, Result_charset::LATIN1);
}

QUARN_EXPORT char *pseudo_email(udf_init *initid, udf_args *args, char *,
                                unsigned long *length, unsigned char *is_null,
                                unsigned char *error) {
  return fixed_row(initid, args, length, is_null, error,
                   Pseudonym_engine::EMAIL_LENGTH,
                   [](Pseudonym_engine &e, std::string_view text, char *out) {
                     e.email(text, out);
                   });
}

QUARN_EXPORT void pseudo_email_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool pseudo_ssn_init(udf_init *initid, udf_args *args,
                                  char *message) {
  return pseudonym_init(initid, args, message, "PSEUDO_SSN: Error: ", text_args,
                        Pseudonym_engine::SSN_LENGTH, Result_charset::LATIN1);
}

QUARN_EXPORT char *pseudo_ssn(udf_init *initid, udf_args *args, char *,
                              unsigned long *length, unsigned char *is_null,
                              unsigned char *error) {
  return fixed_row(initid, args, length, is_null, error,
                   Pseudonym_engine::SSN_LENGTH,
                   [](Pseudonym_engine &e, std::string_view text, char *out) {
                     e.ssn(text, out);
                   });
}

QUARN_EXPORT void pseudo_ssn_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool pseudo_us_phone_init(udf_init *initid, udf_args *args,
                                       char *message) {
  return pseudonym_init(
      initid, args, message, "PSEUDO_US_PHONE: Error: ", text_args,
      Pseudonym_engine::US_PHONE_LENGTH, Result_charset::LATIN1);
}

QUARN_EXPORT char *pseudo_us_phone(udf_init *initid, udf_args *args, char *,
                                   unsigned long *length,
                                   unsigned char *is_null,
                                   unsigned char *error) {
  return fixed_row(initid, args, length, is_null, error,
                   Pseudonym_engine::US_PHONE_LENGTH,
                   [](Pseudonym_engine &e, std::string_view text, char *out) {
                     e.us_phone(text, out);
                   });
}

QUARN_EXPORT void pseudo_us_phone_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool pseudo_pan_init(udf_init *initid, udf_args *args,
                                  char *message) {
  return pseudonym_init(initid, args, message, "PSEUDO_PAN: Error: ", text_args,
                        Pseudonym_engine::PAN_MAX_DIGITS,
                        Result_charset::LATIN1);
}

QUARN_EXPORT char *pseudo_pan(udf_init *initid, udf_args *args, char *,
                              unsigned long *length, unsigned char *is_null,
                              unsigned char *error) {
  return guarded_row<char *>(error, [&]() -> char * {
    if (args_yield_null(args, text_args)) return null_result(is_null);
    Pseudonym_call *call = keyed_call(initid, args, 1);
    if (call == nullptr) return null_result(is_null);
    call->result.resize(Pseudonym_engine::PAN_MAX_DIGITS);
    const size_t n =
        call->engine().pan(string_argument(args, 0), call->result.data());
    if (n == 0) return null_result(is_null);
    *length = n;
    return call->result.data();
  });
}

QUARN_EXPORT void pseudo_pan_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool pseudo_text_init(udf_init *initid, udf_args *args,
                                   char *message) {
  return pseudonym_init(initid, args, message,
                        "PSEUDO_TEXT: Error: ", text_args, 0,
                        Result_charset::OF_FIRST_ARGUMENT);
}

QUARN_EXPORT char *pseudo_text(udf_init *initid, udf_args *args, char *result,
                               unsigned long *length, unsigned char *is_null,
                               unsigned char *error) {
  return guarded_row<char *>(error, [&]() -> char * {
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
  });
}

QUARN_EXPORT void pseudo_text_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool pseudo_dictionary_init(udf_init *initid, udf_args *args,
                                         char *message) {
  return pseudonym_init(initid, args, message,
                        "PSEUDO_DICTIONARY: Error: ", dictionary_args, 0,
                        Result_charset::LATIN1);
}

QUARN_EXPORT char *pseudo_dictionary(udf_init *initid, udf_args *args, char *,
                                     unsigned long *length,
                                     unsigned char *is_null,
                                     unsigned char *error) {
  return guarded_row<char *>(error, [&]() -> char * {
    if (args_yield_null(args, dictionary_args)) return null_result(is_null);
    Pseudonym_call *call = keyed_call(initid, args, 2);
    if (call == nullptr) return null_result(is_null);
    call->dictionary_name.assign(string_argument(args, 1));
    {
      // The term is copied before the hold ends: the dictionary may be
      // dropped as soon as the lock is free.
      Rwlock_guard guard(dictionary_registry.lock, Rwlock_guard::READ);
      auto it = dictionary_registry.dictionaries.find(call->dictionary_name);
      if (it == dictionary_registry.dictionaries.end())
        return null_result(is_null);
      const IDictionary<std::string> &dictionary = *it->second;
      call->result.assign(dictionary.term_at(
          call->engine().index(string_argument(args, 0), dictionary.size())));
    }
    *length = call->result.size();
    return call->result.data();
  });
}

QUARN_EXPORT void pseudo_dictionary_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool pseudo_range_init(udf_init *initid, udf_args *args,
                                    char *message) {
  return pseudonym_init(initid, args, message,
                        "PSEUDO_RANGE: Error: ", range_args, 0,
                        Result_charset::UNDECLARED);
}

QUARN_EXPORT long long pseudo_range(udf_init *initid, udf_args *args,
                                    unsigned char *is_null,
                                    unsigned char *error) {
  return guarded_row<long long>(error, [&]() -> long long {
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
  });
}

QUARN_EXPORT void pseudo_range_deinit(udf_init *initid) {
  release_call_state(initid);
}

}  // extern "C"
