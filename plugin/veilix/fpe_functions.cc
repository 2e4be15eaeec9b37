/* The format-preserving token functions of veilix.
 *
 *   fpe_encrypt(text, key_name [, tweak])   the text with its decimal
 *       digits replaced by their token; every other byte stays where it is
 *       ('923-45-6789' gives another ddd-dd-dddd)
 *   fpe_decrypt(token, key_name [, tweak])  the text back; needs SUPER
 *   fpe_encrypt_text(text, key_name [, tweak])  the text with its ASCII
 *       letters replaced by letters of their token, in the same case, and
 *       its digits by theirs; every other byte stays where it is
 *       ('Mary-Ann O''Brien' gives another Xxxx-Xxx X'Xxxxxx)
 *   fpe_decrypt_text(token, key_name [, tweak])  the text back; needs SUPER
 *
 * The digits of the text, in order, are one string of 6 to 128 decimal
 * numerals, encrypted with FF1 (AES-256 under the named key, radix 10;
 * engine/ff1.h). The same text, key and tweak always give the same token,
 * in every session, so tokens of one column join with tokens of another;
 * only the key's holder can turn a token back. The tweak is any text
 * (omitted: the empty tweak); another tweak gives an unrelated token, and
 * decryption needs the tweak the token was made with.
 *
 * NULL and errors: a NULL argument, a text of fewer than 6 digits (FF1's
 * smallest domain, a million values) or more than 128, and a key that is
 * not loaded give NULL. fpe_decrypt without SUPER gives NULL in every row,
 * with one warning per statement (1227, access denied, naming SUPER). A
 * statement looks each key name up once and keeps that key to its end,
 * even if the key is dropped or replaced meanwhile (statement_key.h). The
 * result is declared in the text's character set; digits are the bytes
 * '0' to '9', so texts in UCS-2, UTF-16 or UTF-32 must be converted first.
 * Init failures write "FPE_ENCRYPT: Error: " (or FPE_DECRYPT) and the
 * reason. The exports are made from the rows in function_list.h.
 *
 * The text forms encrypt the letters (lower-cased, radix 26) and the
 * digits (radix 10) as two FF1 inputs under the same key and tweak
 * (engine/ff1_text.h). NULL, unknown keys and SUPER as above; but a text
 * with 1 to 4 letters, 1 to 5 digits or more than 128 of either fails the
 * row with an error (and a warning 11252 that says which class and how
 * many), since such a text can have no token of FF1's strength, and a
 * NULL there would read as a missing value.
 */
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ff1.h"
#include "engine/ff1_text.h"
#include "frame.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/udf.h"
#include "statement_key.h"

namespace veilix {
namespace {

constexpr Arg_spec fpe_args[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},   // text
    {true, false, QUARN_STRING_RESULT, 0, 0},   // key name
    {false, false, QUARN_STRING_RESULT, 0, 0},  // tweak
};

constexpr unsigned RADIX = 10;

/* The per-call state: the statement's key and its FF1 cipher, whether the
 * statement may decrypt, and the buffers the rows reuse. */
class Fpe_call final : public Tagged_state<Fpe_call> {
 public:
  explicit Fpe_call(bool refused) : refused(refused) {}

  /* The cipher keyed with `key_name`'s key (looked up as statement_key.h
   * says), or null when no such key is loaded. */
  Ff1_cipher *cipher_for(std::string_view key_name) {
    key_.use(key_name, [this](const Secret_key *key) {
      keyed_ =
          key != nullptr && cipher_.set_key(key->bytes(), Secret_key::size);
    });
    return keyed_ ? &cipher_ : nullptr;
  }

  const bool refused;   // fpe_decrypt by a caller without SUPER
  bool warned = false;  // the refusal has been reported
  std::string result;   // a result too long for the host's buffer
  uint8_t digits[Ff1_cipher::MAX_LENGTH];

 private:
  Statement_key key_;
  Ff1_cipher cipher_;
  bool keyed_ = false;
};

/* The init step of each: the call state, with the key looked up already
 * when its name is a constant. */
template <bool DECRYPTING>
void bind_fpe(udf_init *initid, udf_args *args) {
  auto call = std::make_unique<Fpe_call>(DECRYPTING && !has_super_privilege());
  if (args->args[1] != nullptr) call->cipher_for(string_argument(args, 1));
  install_call_state(std::move(call), initid);
}

/* The call's state when a row is to be tokenised, else null: for a NULL
 * argument, a missing state, and a caller without SUPER (warned once per
 * statement). */
Fpe_call *row_call(udf_init *initid, udf_args *args) {
  if (args_yield_null(args, fpe_args)) return nullptr;
  Fpe_call *call = checked_state<Fpe_call>(initid);
  if (call == nullptr || !call->refused) return call;
  if (!call->warned) {
    call->warned = true;
    if (THD *thd = _current_thd_noinline(); thd != nullptr)
      push_warning_printf(
          thd, QUARN_WARN_LEVEL_WARN, QUARN_ER_SPECIFIC_ACCESS_DENIED,
          ER_THD(thd, QUARN_ER_SPECIFIC_ACCESS_DENIED), "SUPER");
  }
  return nullptr;
}

/* The row's tweak: the third argument, or none. */
std::pair<const unsigned char *, size_t> row_tweak(udf_args *args) {
  if (args->arg_count <= 2) return {nullptr, 0};
  return {reinterpret_cast<const unsigned char *>(args->args[2]),
          args->lengths[2]};
}

/* Where a result of `size` bytes goes: the host's buffer, or the call's
 * when it is longer. */
char *output_for(Fpe_call &call, char *result, size_t size) {
  if (size <= QUARN_UDF_RESULT_BUFFER_SIZE) return result;
  call.result.resize(size);
  return call.result.data();
}

/* The cipher of the row's key (with the call, *call), or null when the row
 * is not tokenised (row_call) or its key is not loaded. */
Ff1_cipher *row_cipher(udf_init *initid, udf_args *args, Fpe_call **call) {
  *call = row_call(initid, args);
  return *call == nullptr ? nullptr
                          : (*call)->cipher_for(string_argument(args, 1));
}

/* fpe_encrypt and fpe_decrypt (DECRYPTING). */
template <bool DECRYPTING>
char *fpe_row(udf_init *initid, udf_args *args, char *result,
              unsigned long *length, unsigned char *is_null, unsigned char *) {
  Fpe_call *call;
  Ff1_cipher *cipher = row_cipher(initid, args, &call);
  if (cipher == nullptr) return null_result(is_null);
  const char *text = args->args[0];
  const size_t size = args->lengths[0];
  size_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') continue;
    if (n == Ff1_cipher::MAX_LENGTH) return null_result(is_null);
    call->digits[n++] = static_cast<uint8_t>(c - '0');
  }
  const auto [tweak, tweak_length] = row_tweak(args);
  const bool ok = DECRYPTING ? cipher->decrypt(RADIX, tweak, tweak_length,
                                               call->digits, n, call->digits)
                             : cipher->encrypt(RADIX, tweak, tweak_length,
                                               call->digits, n, call->digits);
  if (!ok) return null_result(is_null);  // too few digits

  char *out = output_for(*call, result, size);
  for (size_t i = 0, d = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = c < '0' || c > '9' ? text[i]
                                : static_cast<char>('0' + call->digits[d++]);
  }
  *length = size;
  return out;
}

/* The text forms, fpe_encrypt_text and fpe_decrypt_text (DECRYPTING). A
 * text that can have no token fails the row, with the reason as a
 * warning. */
template <bool DECRYPTING>
char *fpe_text_row(udf_init *initid, udf_args *args, char *result,
                   unsigned long *length, unsigned char *is_null,
                   unsigned char *error) {
  Fpe_call *call;
  Ff1_cipher *cipher = row_cipher(initid, args, &call);
  if (cipher == nullptr) return null_result(is_null);
  const char *text = args->args[0];
  const size_t size = args->lengths[0];
  const auto [tweak, tweak_length] = row_tweak(args);
  char *out = output_for(*call, result, size);
  const Text_token_result made =
      ff1_text(*cipher, DECRYPTING, tweak, tweak_length, text, size, out);
  if (made.status != Text_token_status::OK) {
    const std::string_view prefix =
        DECRYPTING ? fpe_decrypt_text_prefix : fpe_encrypt_text_prefix;
    push_free_text_warning(std::string(prefix) + text_token_error(made));
    *error = 1;
    return nullptr;
  }
  *length = size;
  return out;
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_FPE_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
