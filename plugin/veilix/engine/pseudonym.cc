/*
 * Replaces values with look-alike pseudonyms that depend only on the key and the input, so equal
 * inputs give equal results. Each engine method opens a Pseudonym_stream over the shared mac_,
 * which sets a label and the input as the HMAC prefix; refill then turns that prefix plus a
 * counter into pseudo-random blocks, and the method draws its characters or numbers from them.
 * Opening a stream resets the prefix, so only one stream per Hmac_sha256 can be in use at a time.
 * Changing the order, number or bounds of the draws changes the pseudonyms.
 */
#include "pseudonym.h"

#include <cstring>

#include "catalogue.h"

namespace veilix {

namespace {

// One label per kind keeps the streams of equal inputs unrelated across kinds. Editing a label
// changes every pseudonym of its kind.
constexpr std::string_view EMAIL_LABEL = "veilix-pseudo-email";
constexpr std::string_view PAN_LABEL = "veilix-pseudo-pan";
constexpr std::string_view SSN_LABEL = "veilix-pseudo-ssn";
constexpr std::string_view US_PHONE_LABEL = "veilix-pseudo-us-phone";
constexpr std::string_view RANGE_LABEL = "veilix-pseudo-range";
constexpr std::string_view DICTIONARY_LABEL = "veilix-pseudo-dictionary";
constexpr std::string_view TEXT_LABEL = "veilix-pseudo-text";
constexpr std::string_view NOISE_LABEL = "veilix-pseudo-noise";
constexpr std::string_view DATE_NOISE_LABEL = "veilix-pseudo-noise-date";
constexpr std::string_view DATE_SHIFT_LABEL = "veilix-pseudo-date-shift";

constexpr std::string_view DOMAIN = EMAIL_DOMAIN;
constexpr std::string_view PHONE_PREFIX = "1-555-";
static_assert(5 + 1 + 7 + DOMAIN.size() == Pseudonym_engine::EMAIL_LENGTH);

char *digits(Pseudonym_stream &stream, size_t count, char *out) {
  for (size_t i = 0; i < count; ++i)
    *out++ = static_cast<char>('0' + stream.choose(9));
  return out;
}

char *letters(Pseudonym_stream &stream, size_t count, char *out) {
  for (size_t i = 0; i < count; ++i)
    *out++ = static_cast<char>('a' + stream.choose(25));
  return out;
}

/* Writes `value` as 8 bytes, big-endian two's complement. */
char *big_endian(int64_t value, char *out) {
  // Shifting the unsigned form is well defined for negative values too: -1 becomes eight 0xff
  // bytes.
  const auto u = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(u >> (56 - 8 * i));
  return out + 8;
}

/* Writes `value` as `width` decimal digits, zero-padded. */
char *decimal(uint64_t value, size_t width, char *out) {
  // Fills from the right; digits beyond `width` are dropped. 7 in width 3 gives 007.
  for (size_t i = width; i-- > 0; value /= 10)
    out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

/* The Luhn check digit of `n` digits: every second digit doubled, from the
 * rightmost of them. */
char luhn_check_digit(const char *digits, size_t n) {
  unsigned sum = 0;
  bool doubled = true;
  for (size_t i = n; i-- > 0; doubled = !doubled) {
    unsigned d = static_cast<unsigned>(digits[i] - '0');
    if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  // For "18", 8 doubles to 16 and counts as 7, plus 1 makes 8, so the check digit is 2. The outer
  // % 10 turns 10 into 0 when the sum is already a multiple of ten.
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

}  // namespace

Pseudonym_stream::Pseudonym_stream(Hmac_sha256 &mac, std::string_view label,
                                   std::string_view input,
                                   std::string_view more_input)
    : mac_(mac) {
  mac_.begin();
  mac_.update(label);
  // The zero byte ends the label: without it, the noise label followed by "-date" would equal the
  // date noise label.
  mac_.update(std::string_view("\0", 1));
  mac_.update(input);
  // No separator goes between the two inputs, so callers pass a first part of fixed length.
  if (!more_input.empty()) mac_.update(more_input);
}

void Pseudonym_stream::refill() {
  // The counter has 32 bits; going on would repeat earlier blocks.
  if (next_block_ > UINT32_MAX)
    throw std::length_error("pseudonym stream exhausted");
  const auto i = static_cast<uint32_t>(next_block_++);
  const char counter[4] = {static_cast<char>(i >> 24),
                           static_cast<char>(i >> 16),
                           static_cast<char>(i >> 8), static_cast<char>(i)};
  // finish leaves the prefix in place, so successive blocks differ only in their counter.
  mac_.finish(std::string_view(counter, sizeof counter), block_);
  used_ = 0;
}

uint64_t Pseudonym_stream::choose_wide(uint64_t max) {
  auto read8 = [this] {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | next_byte();
    return v;
  };
  // Here max + 1 would wrap to 0 and the remainders below would divide by zero.
  if (max == UINT64_MAX) return read8();
  const uint64_t n = max + 1;
  const uint64_t rest = (UINT64_MAX % n + 1) % n;  // 2^64 mod n
  for (;;) {
    const uint64_t v = read8();
    // Draws from the incomplete last group of n are rejected, so each result is equally likely.
    // For max 9, n is 10 and rest is 6: the top six values are drawn again.
    if (v <= UINT64_MAX - rest) return v % n;
  }
}

void Pseudonym_engine::email(std::string_view text, char *out) {
  Pseudonym_stream stream(mac_, EMAIL_LABEL, text);
  out = letters(stream, 5, out);
  *out++ = '.';
  out = letters(stream, 7, out);
  std::memcpy(out, DOMAIN.data(), DOMAIN.size());
}

size_t Pseudonym_engine::pan(std::string_view text, char *out) {
  char input[PAN_MAX_DIGITS];
  size_t n = 0;
  for (char c : text) {
    // Separators are skipped, so a number gets the same pseudonym with or without blanks or
    // dashes.
    if (c < '0' || c > '9') continue;
    if (n == PAN_MAX_DIGITS) return 0;
    input[n++] = c;
  }
  if (n < PAN_MIN_DIGITS) return 0;
  Pseudonym_stream stream(mac_, PAN_LABEL, std::string_view(input, n));
  out[0] = static_cast<char>('1' + stream.choose(8));
  digits(stream, n - 2, out + 1);
  // Computed last, over the n - 1 digits already written.
  out[n - 1] = luhn_check_digit(out, n - 1);
  return n;
}

void Pseudonym_engine::ssn(std::string_view text, char *out) {
  Pseudonym_stream stream(mac_, SSN_LABEL, text);
  // The area is 900 to 999, a range not assigned to real numbers.
  out = decimal(900 + stream.choose(99), 3, out);
  *out++ = '-';
  out = decimal(stream.choose(69), 2, out);
  *out++ = '-';
  decimal(stream.choose(9999), 4, out);
}

void Pseudonym_engine::us_phone(std::string_view text, char *out) {
  Pseudonym_stream stream(mac_, US_PHONE_LABEL, text);
  std::memcpy(out, PHONE_PREFIX.data(), PHONE_PREFIX.size());
  out = digits(stream, 3, out + PHONE_PREFIX.size());
  *out++ = '-';
  digits(stream, 4, out);
}

int64_t Pseudonym_engine::range(int64_t value, int64_t low, int64_t high) {
  char input[8];
  big_endian(value, input);
  Pseudonym_stream stream(mac_, RANGE_LABEL, std::string_view(input, 8));
  // Unsigned arithmetic keeps the full int64_t range from overflowing; low must not exceed high.
  // From -5 to 10 the span is 15.
  const uint64_t span =
      static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  return static_cast<int64_t>(static_cast<uint64_t>(low) + stream.choose(span));
}

size_t Pseudonym_engine::index(std::string_view text, size_t count) {
  Pseudonym_stream stream(mac_, DICTIONARY_LABEL, text);
  // `count` must be at least 1, or count - 1 wraps.
  return static_cast<size_t>(stream.choose(count - 1));
}

void Pseudonym_engine::text(std::string_view input, char *out) {
  Pseudonym_stream stream(mac_, TEXT_LABEL, input);
  // Other bytes, including those of multi-byte characters, pass through unchanged and use no draw,
  // so length and layout stay.
  for (char c : input) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>('a' + stream.choose(25));
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>('A' + stream.choose(25));
    else if (c >= '0' && c <= '9')
      c = static_cast<char>('0' + stream.choose(9));
    *out++ = c;
  }
}

int64_t Pseudonym_engine::noise(int64_t value, int64_t ratio_percent,
                                uint64_t bound) {
  char input[16];
  // The inner call writes the value first and returns where the ratio goes.
  big_endian(ratio_percent, big_endian(value, input));
  Pseudonym_stream stream(mac_, NOISE_LABEL, std::string_view(input, 16));
  // The unsigned difference is in [-bound, bound] and converts exactly,
  // also for a choice above 2^63.
  return static_cast<int64_t>(stream.choose(2 * bound) - bound);
}

int64_t Pseudonym_engine::date_noise(std::string_view date, int64_t days,
                                     uint64_t bound) {
  char prefix[8];
  big_endian(days, prefix);
  Pseudonym_stream stream(mac_, DATE_NOISE_LABEL, std::string_view(prefix, 8),
                          date);
  return static_cast<int64_t>(stream.choose(2 * bound) - bound);
}

int64_t Pseudonym_engine::date_shift(std::string_view subject, int64_t days) {
  char prefix[8];
  big_endian(days, prefix);
  Pseudonym_stream stream(mac_, DATE_SHIFT_LABEL, std::string_view(prefix, 8),
                          subject);
  const auto c =
      static_cast<int64_t>(stream.choose(2 * static_cast<uint64_t>(days) - 1));
  // Skips zero, so a date always moves. With days 3, choices 0 to 5 give -3, -2, -1, 1, 2, 3.
  return c < days ? c - days : c - days + 1;
}

}  // namespace veilix
