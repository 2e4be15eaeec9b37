/* The built-in token classes. Each appends its piece to the context's
 * output (token.h); results are reserved up front for their final length.
 */
#ifndef VEILIX_ENGINE_TOKENS_H
#define VEILIX_ENGINE_TOKENS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "token.h"

namespace veilix {

/* A fixed text. No input, no draw. */
class Literal_token final : public IToken<std::string> {
 public:
  explicit Literal_token(std::string text) : text_(std::move(text)) {}
  void generate(Random_engine &engine,
                Token_context<std::string> &context) const override;
  bool draws() const override { return false; }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

/* `count` random elements from [low, high], both included.
 *  - character form, Range_token<std::string, char>: bytes low + v with v
 *    from draw(high - low + 1, count); ('a', 'z') gives lower-case letters.
 *  - integer form, Range_token<Int_vector, int64_t>: low + v (two's-
 *    complement wrap-around) with v from draw(n, count), n = high - low + 1
 *    as an unsigned difference, except that the full 64-bit range draws
 *    with n = 2^64 - 1 (so it never yields the largest value).
 * A range of one value never advances the engine. Requires low <= high
 * (the constructor throws std::invalid_argument otherwise). */
template <typename R, typename E>
class Range_token final : public IToken<R> {
  static_assert((std::is_same_v<R, std::string> && std::is_same_v<E, char>) ||
                    (std::is_same_v<R, Int_vector> &&
                     std::is_same_v<E, int64_t>),
                "Range_token exists for bytes and for 64-bit integers only");

 public:
  Range_token(E low, E high, uint64_t count);
  void generate(Random_engine &engine,
                Token_context<R> &context) const override;

  E low() const { return low_; }
  E high() const { return high_; }
  uint64_t count() const { return count_; }

 private:
  E low_;
  E high_;
  uint64_t n_;  // the draw's modulus, fixed by the bounds (see above)
  uint64_t count_;
};

template <>
void Range_token<std::string, char>::generate(
    Random_engine &engine, Token_context<std::string> &context) const;
/* Inline: gen_range calls it directly once per row (see Generator::
 * run_only). */
template <>
inline void Range_token<Int_vector, int64_t>::generate(
    Random_engine &engine, Token_context<Int_vector> &context) const {
  const uint64_t n = n_;
  Int_vector &out = *context.output;
  if (count_ == 1) {  // gen_range's one value per row
    out.push_back(
        static_cast<int64_t>(static_cast<uint64_t>(low_) + engine.draw_one(n)));
    return;
  }
  out.reserve(out.size() + count_);
  for (uint64_t i = 0; i < count_; ++i)
    out.push_back(
        static_cast<int64_t>(static_cast<uint64_t>(low_) + engine.draw_one(n)));
}
extern template class Range_token<std::string, char>;
extern template class Range_token<Int_vector, int64_t>;

using Char_range_token = Range_token<std::string, char>;
using Int_range_token = Range_token<Int_vector, int64_t>;

enum Special_kind : uint32_t { PAN = 0, SSN = 1, SSN_MASK = 2 };

/* Card numbers, social security numbers and the social-security mask.
 *  - PAN: n = length when length >= 1, else 16; a first digit 1..9, n - 2
 *    digits 0..9, then the Luhn check digit. n < 2 throws
 *    std::out_of_range.
 *  - SSN: "AAA-GG-SSSS" with area 900..999, group 00..69, serial
 *    0000..9999 (11 bytes).
 *  - SSN_MASK: "XXX-XX-" and up to four input bytes from position 7.
 *    Requires an input of at least 7 bytes: a shorter or missing input
 *    throws std::out_of_range. No draw.
 *  - any other kind: an empty piece. */
class Special_token final : public IToken<std::string> {
 public:
  explicit Special_token(Special_kind kind, int64_t length = -1)
      : kind_(kind), length_(length) {}
  void generate(Random_engine &engine,
                Token_context<std::string> &context) const override {
    if (kind_ == SSN_MASK) {
      if (context.input == nullptr) throw_short_ssn();
      append_ssn_mask(*context.input, *context.output);
    } else {
      generate_drawn(engine, context);
    }
  }
  bool draws() const override { return kind_ == PAN || kind_ == SSN; }

  /* What an SSN_MASK token appends for `input`: "XXX-XX-" and up to four
   * bytes from position 7. Throws std::out_of_range for fewer than 7 bytes.
   * Inline and on bare bytes, so that mask_ssn can run it on its argument
   * without copying it into a string first. */
  static void append_ssn_mask(std::string_view input, std::string &out) {
    if (input.size() < 7) throw_short_ssn();
    // The input's first bytes (at most 11) are copied and then overwritten
    // by the mask: a fixed-size copy for the usual 11 bytes, and no bytes
    // assembled on the stack and read back at once.
    const size_t start = out.size();
    if (input.size() >= 11)
      out.append(input.data(), 11);
    else
      out.append(input.data(), input.size());
    std::memcpy(out.data() + start, "XXX-XX-", 7);
  }
  /* `out` made what append_ssn_mask appends to an empty string. For the
   * usual 11 bytes into a string that already holds 11 (the previous
   * row's), it only overwrites the bytes. */
  static void assign_ssn_mask(std::string_view input, std::string &out) {
    if (input.size() != 11) {
      out.clear();
      append_ssn_mask(input, out);
      return;
    }
    out.resize(11);
    std::memcpy(out.data(), input.data(), 11);
    std::memcpy(out.data(), "XXX-XX-", 7);
  }

  Special_kind kind() const { return kind_; }
  int64_t length() const { return length_; }

 private:
  /* generate for the kinds other than SSN_MASK. */
  void generate_drawn(Random_engine &engine,
                      Token_context<std::string> &context) const;
  [[noreturn]] static void throw_short_ssn();

  Special_kind kind_;
  int64_t length_;
};

/* Inner or outer masking of the input (required; a missing input throws
 * std::invalid_argument). With L the input's byte length:
 *  - L > margin1 + margin2, inner: the first margin1 bytes, L - margin1 -
 *    margin2 mask bytes, the last margin2 bytes; outer: margin1 mask bytes,
 *    the middle bytes, margin2 mask bytes.
 *  - otherwise inner gives the input unchanged, outer L mask bytes.
 * Byte-wise: a multi-byte character in a masked stretch becomes as many
 * mask bytes as it has bytes. No draw. */
class Crop_token final : public IToken<std::string> {
 public:
  Crop_token(bool inner, uint64_t margin1, uint64_t margin2, char mask)
      : inner_(inner), margin1_(margin1), margin2_(margin2), mask_(mask) {}
  void generate(Random_engine &engine,
                Token_context<std::string> &context) const override;
  bool draws() const override { return false; }

 private:
  bool inner_;
  uint64_t margin1_;
  uint64_t margin2_;
  char mask_;
};

}  // namespace veilix

#endif
