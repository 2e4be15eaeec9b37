/* Reversible tokens for texts such as names: FF1 (ff1.h) applied to a
 * text's ASCII letters and to its ASCII digits, with every other byte kept
 * where it is.
 *
 * The form, which any FF1 implementation can reproduce:
 *   - the ASCII letters of the text, in order and lower-cased, are one FF1
 *     input over radix 26 (a = 0 ... z = 25); output letter k takes the
 *     case of the text's letter k;
 *   - the ASCII digits, in order, are one FF1 input over radix 10
 *     ('0' = 0 ... '9' = 9);
 *   - every other byte (blanks, hyphens, apostrophes, bytes of letters of
 *     other scripts, which are all 0x80 and above in UTF-8 and the ISO 8859
 *     sets) stays as it is.
 * Both inputs use the same key and tweak; FF1 mixes the radix into every
 * round, so the two are independent. Decryption applies FF1's inverse to
 * the same two inputs, and the case comes back because it never moved.
 *
 * Each class present must have FF1's smallest domain, a million values, so
 * 5 to 128 letters and 6 to 128 digits; a class may be absent. A text with
 * neither letters nor digits comes back as it is.
 *
 * Thread-safety: as the cipher's (one thread at a time per cipher).
 */
#ifndef VEILIX_ENGINE_FF1_TEXT_H
#define VEILIX_ENGINE_FF1_TEXT_H

#include <cstddef>
#include <string>

#include "engine/ff1.h"

namespace veilix {

enum class Text_token_status {
  OK,
  LETTERS_OUT_OF_RANGE,  // 1 to 4 letters, or more than 128
  DIGITS_OUT_OF_RANGE,   // 1 to 5 digits, or more than 128
  CIPHER_FAILED          // the cipher refused (unkeyed, libcrypto failed)
};

struct Text_token_result {
  Text_token_status status = Text_token_status::OK;
  size_t letters = 0;  // ASCII letters in the text
  size_t digits = 0;   // ASCII digits in the text
};

/* Writes the token of the `size` bytes at `text` (decrypting: the text of
 * the token) to `out`, `size` bytes, which may be `text` itself. On any
 * status but OK `out` is untouched. Allocates nothing. */
Text_token_result ff1_text(Ff1_cipher &cipher, bool decrypting,
                           const unsigned char *tweak, size_t tweak_length,
                           const char *text, size_t size, char *out);

/* Why a result is not OK, as a sentence for the user ("the text has 3
 * ASCII letters; a token needs none or 5 to 128"); empty for OK. */
std::string text_token_error(const Text_token_result &result);

}  // namespace veilix

#endif
