/* Keyed pseudonyms: the same input under the same key gives the same
 * output, in every session, process and release; another key gives an
 * unrelated output. Each output has the format of the matching random
 * function.
 *
 * Derivation (fixed: stored pseudonyms must never change). For a function
 * label L (below) and an input X, block i (i = 0, 1, ...) is
 *     HMAC-SHA-256(key, L || 0x00 || X || uint32_be(i))
 * and the byte stream is block 0, block 1, ... in order. A choice among n
 * values (n >= 1) reads the fewest whole bytes k with 256^k >= n as a
 * big-endian number v; v >= 256^k - (256^k mod n) is rejected and k fresh
 * bytes are read, else the choice is v mod n. So every value has the same
 * chance, and n = 1 reads nothing. Choices read the stream one after the
 * other, in the order each function lists them.
 *
 *   label                      X                    choices, in order
 *   veilix-pseudo-email        the text             5 of 26 ('a' + c), then
 *                                                   7 of 26; the result is
 *                                                   aaaaa.bbbbbbb@example.com
 *   veilix-pseudo-pan          the text's ASCII     first digit: 9 (1 + c),
 *                              digits, in order     then n - 2 of 10; then
 *                              (n of them)          the Luhn check digit
 *   veilix-pseudo-ssn          the text             area 100 (900 + c),
 *                                                   group 70, serial 10000:
 *                                                   AAA-GG-SSSS
 *   veilix-pseudo-us-phone     the text             7 of 10: 1-555-DDD-DDDD
 *   veilix-pseudo-range        the value, 8 bytes   one of high - low + 1
 *                              big-endian two's     (low + c), 2^64 for the
 *                              complement           full range
 *   veilix-pseudo-dictionary   the text             one of the term count:
 *                                                   the index of a term
 *   veilix-pseudo-text         the text             per byte, in order: a
 *                                                   letter, 26 of the same
 *                                                   case; a digit, 10; any
 *                                                   other byte is kept and
 *                                                   reads nothing
 *   veilix-pseudo-noise        the value, then the  one of 2b + 1 (c - b),
 *                              ratio, 8 bytes each  b the bound the caller
 *                              big-endian           gives: the offset
 *   veilix-pseudo-noise-date   the day bound, 8     one of 2b + 1 (c - b),
 *                              bytes big-endian,    b in days (a date) or
 *                              then the date text   seconds (with a time)
 *   veilix-pseudo-date-shift   the day bound d, 8   one of 2d: c - d when
 *                              bytes big-endian,    c < d, else c - d + 1,
 *                              then the subject     so never 0
 *
 * Cost: X is hashed once per row whatever the number of blocks (the prefix
 * state is kept), then each block is one short inner and one outer
 * SHA-256 block. No allocation, no lock.
 */
#ifndef VEILIX_ENGINE_PSEUDONYM_H
#define VEILIX_ENGINE_PSEUDONYM_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "key/hmac_sha256.h"

namespace veilix {

/* The byte stream of one input under one label, read as choices. Uses (and
 * changes the prefix of) the given HMAC for as long as it lives. The input
 * X is `input` followed by `more_input`. */
class Pseudonym_stream {
 public:
  Pseudonym_stream(Hmac_sha256 &mac, std::string_view label,
                   std::string_view input, std::string_view more_input = {});
  Pseudonym_stream(const Pseudonym_stream &) = delete;
  Pseudonym_stream &operator=(const Pseudonym_stream &) = delete;

  /* A value in [0, max], every one with the same chance. Throws
   * std::length_error if the stream ran out of its 2^32 blocks, which a
   * fair stream does not do in practice. */
  uint64_t choose(uint64_t max) {
    if (max == 0) return 0;
    const unsigned bytes = (64 - __builtin_clzll(max) + 7) / 8;
    if (bytes == 8) return choose_wide(max);
    const uint64_t n = max + 1;
    const uint64_t span = uint64_t{1} << (8 * bytes);
    const uint64_t limit = span - span % n;
    for (;;) {
      uint64_t v = 0;
      for (unsigned i = 0; i < bytes; ++i) v = v << 8 | next_byte();
      if (v < limit) return v % n;
    }
  }

 private:
  uint64_t choose_wide(uint64_t max);
  unsigned char next_byte() {
    if (used_ == Hmac_sha256::size) refill();
    return block_[used_++];
  }
  void refill();

  Hmac_sha256 &mac_;
  uint64_t next_block_ = 0;
  size_t used_ = Hmac_sha256::size;
  unsigned char block_[Hmac_sha256::size];
};

/* The pseudonyms under one key. Holds its own HMAC states (made once at
 * construction); not thread-safe, one per statement. The key need not
 * outlive the engine. */
class Pseudonym_engine {
 public:
  static constexpr size_t EMAIL_LENGTH = 25;
  static constexpr size_t SSN_LENGTH = 11;
  static constexpr size_t US_PHONE_LENGTH = 14;
  static constexpr size_t PAN_MIN_DIGITS = 12;
  static constexpr size_t PAN_MAX_DIGITS = 19;

  explicit Pseudonym_engine(const Secret_key &key) : mac_(key) {}

  /* Writes EMAIL_LENGTH bytes. */
  void email(std::string_view text, char *out);
  /* Writes as many digits as `text` holds ASCII digits and returns that
   * number, or returns 0 (writing nothing) when it is not 12..19. */
  size_t pan(std::string_view text, char *out);
  /* Writes SSN_LENGTH bytes. */
  void ssn(std::string_view text, char *out);
  /* Writes US_PHONE_LENGTH bytes. */
  void us_phone(std::string_view text, char *out);
  /* A value in [low, high]. Requires low <= high. */
  int64_t range(int64_t value, int64_t low, int64_t high);
  /* An index in [0, count). Requires count >= 1. */
  size_t index(std::string_view text, size_t count);
  /* Writes text.size() bytes. */
  void text(std::string_view input, char *out);
  /* An offset in [-bound, bound] for the integer `value` under the ratio
   * (the caller's bound follows from both). Requires bound < 2^63. */
  int64_t noise(int64_t value, int64_t ratio_percent, uint64_t bound);
  /* An offset in [-bound, bound] for the date text `date` under the day
   * bound `days`. Requires bound < 2^63. */
  int64_t date_noise(std::string_view date, int64_t days, uint64_t bound);
  /* The subject's offset in days: in [-days, -1] or [1, days], the same for
   * every date of the subject. Requires 1 <= days < 2^62. */
  int64_t date_shift(std::string_view subject, int64_t days);

 private:
  Hmac_sha256 mac_;
};

}  // namespace veilix

#endif
