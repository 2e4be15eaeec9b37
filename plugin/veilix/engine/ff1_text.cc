/*
 * Turns a text into its token, or a token back into its text, in two passes over the bytes. The
 * first pass gathers letters and digits into two numeral arrays and counts them. Once the counts
 * pass the range check, FF1 runs on each array in place, and the second pass merges the numerals
 * back, taking case and all other bytes from the input again. The counts travel in the result,
 * from which the error sentence is built later.
 */
#include "engine/ff1_text.h"

#include <openssl/crypto.h>

#include <cstdint>

namespace veilix {
namespace {

constexpr unsigned LETTER_RADIX = 26;
constexpr unsigned DIGIT_RADIX = 10;

bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

/* A class may be absent; when present it needs FF1's whole domain. */
bool fits(size_t count, unsigned radix) {
  // For radix 26 the minimum is 5, since 26^4 = 456,976 falls short of a million. The upper bound
  // also keeps later reads inside the arrays.
  return count == 0 || (count >= Ff1_cipher::min_length(radix) &&
                        count <= Ff1_cipher::MAX_LENGTH);
}

/* The numerals of a text, wiped when they go: they are the text's
 * letters and digits, or their tokens. */
struct Numerals {
  uint8_t letters[Ff1_cipher::MAX_LENGTH];
  uint8_t digits[Ff1_cipher::MAX_LENGTH];
  // A plain memset of a dying object could be optimised away; as a destructor this covers every
  // return path.
  ~Numerals() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace

Text_token_result ff1_text(Ff1_cipher &cipher, bool decrypting,
                           const unsigned char *tweak, size_t tweak_length,
                           const char *text, size_t size, char *out) {
  Text_token_result result;
  Numerals x;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_lower(c) || is_upper(c)) {
      // Storing stops at the array's end but counting goes on, so 130 letters are reported as 130.
      if (result.letters < Ff1_cipher::MAX_LENGTH)
        x.letters[result.letters] =
            static_cast<uint8_t>(is_lower(c) ? c - 'a' : c - 'A');
      ++result.letters;
    } else if (is_digit(c)) {
      if (result.digits < Ff1_cipher::MAX_LENGTH)
        x.digits[result.digits] = static_cast<uint8_t>(c - '0');
      ++result.digits;
    }
  }
  if (!fits(result.letters, LETTER_RADIX)) {
    result.status = Text_token_status::LETTERS_OUT_OF_RANGE;
    return result;
  }
  if (!fits(result.digits, DIGIT_RADIX)) {
    result.status = Text_token_status::DIGITS_OUT_OF_RANGE;
    return result;
  }
  auto crypt = [&](unsigned radix, uint8_t *numerals, size_t n) {
    // FF1 refuses length 0, so an absent class must bypass it.
    if (n == 0) return true;
    return decrypting ? cipher.decrypt(radix, tweak, tweak_length, numerals, n,
                                       numerals)
                      : cipher.encrypt(radix, tweak, tweak_length, numerals, n,
                                       numerals);
  };
  // If the digits fail after the letters succeeded, only the local arrays have changed.
  if (!crypt(LETTER_RADIX, x.letters, result.letters) ||
      !crypt(DIGIT_RADIX, x.digits, result.digits)) {
    result.status = Text_token_status::CIPHER_FAILED;
    return result;
  }
  // Each byte is read before its position is written, which allows in-place use. In "Anna-Li" the
  // hyphen advances neither index, so 'L' takes letters[4].
  for (size_t i = 0, letter = 0, digit = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_lower(c))
      out[i] = static_cast<char>('a' + x.letters[letter++]);
    else if (is_upper(c))
      out[i] = static_cast<char>('A' + x.letters[letter++]);
    else if (is_digit(c))
      out[i] = static_cast<char>('0' + x.digits[digit++]);
    else
      out[i] = text[i];
  }
  return result;
}

namespace {

/* "the text has 3 ASCII letters; a token needs none or 5 to 128" */
std::string out_of_range(size_t count, const char *one, const char *many,
                         unsigned radix) {
  return "the text has " + std::to_string(count) + " " +
         (count == 1 ? one : many) + "; a token needs none or " +
         std::to_string(Ff1_cipher::min_length(radix)) + " to " +
         std::to_string(Ff1_cipher::MAX_LENGTH);
}

}  // namespace

std::string text_token_error(const Text_token_result &result) {
  switch (result.status) {
    case Text_token_status::OK:
      return {};
    case Text_token_status::LETTERS_OUT_OF_RANGE:
      return out_of_range(result.letters, "ASCII letter", "ASCII letters",
                          LETTER_RADIX);
    case Text_token_status::DIGITS_OUT_OF_RANGE:
      return out_of_range(result.digits, "digit", "digits", DIGIT_RADIX);
    case Text_token_status::CIPHER_FAILED:
      // Shares the final return, which also covers values outside the enumeration.
      break;
  }
  return "the cipher failed";
}

}  // namespace veilix
