/* The built-in token classes. Each appends its piece to the context's
 * output (token.h); results are sized up front for their final length.
 */
#ifndef VEILIX_ENGINE_TOKENS_H
#define VEILIX_ENGINE_TOKENS_H

#include <cstdint>
#include <cstring>
#include <stdexcept>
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
 * (the constructor throws std::invalid_argument otherwise). Reads no
 * input. */
template <typename R, typename E>
class Range_token final : public IToken<R> {
  static_assert((std::is_same_v<R, std::string> && std::is_same_v<E, char>) ||
                    (std::is_same_v<R, Int_vector> &&
                     std::is_same_v<E, int64_t>),
                "Range_token exists for bytes and for 64-bit integers only");

 public:
  /* Inline, as gen_range makes one for each row's bounds to compare with
   * the one it runs. */
  Range_token(E low, E high, uint64_t count)
      : low_(low), high_(high), count_(count) {
    if (low > high) throw std::invalid_argument("range bounds out of order");
    if constexpr (std::is_same_v<E, char>) {
      n_ = static_cast<uint64_t>(static_cast<int>(high) -
                                 static_cast<int>(low)) +
           1;
    } else {
      const uint64_t span =
          static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
      // The full 64-bit range has 2^64 values, one more than a 64-bit
      // modulus can express: it draws modulo 2^64 - 1 instead.
      n_ = span == UINT64_MAX ? span : span + 1;
    }
  }
  void generate(Random_engine &engine,
                Token_context<R> &context) const override {
    write_piece(engine_ref(engine), {}, *context.output,
                context.output->size());
  }
  /* The direct form (token.h); the input is not read. */
  template <typename Engine_of>
  void write_piece(const Engine_of &engine_of, std::string_view, R &out,
                   size_t at) const {
    // Locals, as the bytes written could otherwise alias the fields. A
    // byte bound goes through its unsigned form; the sum is cut back to E,
    // so the element is the same either way.
    const uint64_t low = static_cast<std::make_unsigned_t<E>>(low_), n = n_,
                   count = count_;
    out.resize(at + count);
    E *to = out.data() + at;
    Random_engine &engine = engine_of();
    for (uint64_t i = 0; i < count; ++i)
      to[i] = static_cast<E>(low + engine.draw_one(n));
  }
  bool operator==(const Range_token &other) const {
    return low_ == other.low_ && high_ == other.high_ && count_ == other.count_;
  }

  E low() const { return low_; }
  E high() const { return high_; }
  uint64_t count() const { return count_; }

 private:
  E low_;
  E high_;
  uint64_t n_;  // the draw's modulus, fixed by the bounds (see above)
  uint64_t count_;
};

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
    // A missing input is an empty one, which SSN_MASK refuses.
    write_piece(engine_ref(engine),
                context.input != nullptr ? std::string_view(*context.input)
                                         : std::string_view(),
                *context.output, context.output->size());
  }
  /* The direct form (token.h). Inline, so that a mask_ssn row is the
   * masking itself; the other kinds are written out of line, at a cost far
   * above a jump, hence the hint that lays the masking out in line. */
  template <typename Engine_of>
  void write_piece(const Engine_of &engine_of, std::string_view input,
                   std::string &out, size_t at) const {
    if (kind_ != SSN_MASK) [[unlikely]] {
      write_drawn(engine_of(), out, at);
      return;
    }
    // The input's first bytes (at most 11) are copied and then overwritten
    // by the mask; the usual 11 bytes by a copy of fixed size.
    if (input.size() < 11) {
      write_short_ssn_mask(input, out, at);
      return;
    }
    out.resize(at + 11);
    char *to = out.data() + at;
    std::memcpy(to, input.data(), 11);
    std::memcpy(to, "XXX-XX-", 7);
  }
  bool draws() const override { return kind_ == PAN || kind_ == SSN; }
  bool operator==(const Special_token &other) const {
    return kind_ == other.kind_ && length_ == other.length_;
  }

  Special_kind kind() const { return kind_; }
  int64_t length() const { return length_; }

 private:
  /* write_piece for the kinds other than SSN_MASK. */
  void write_drawn(Random_engine &engine, std::string &out, size_t at) const;
  /* write_piece of SSN_MASK for an input shorter than 11 bytes. */
  static void write_short_ssn_mask(std::string_view input, std::string &out,
                                   size_t at);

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
  /* The direct form (token.h): the input's bytes, masked where they lie. */
  template <typename Engine_of>
  void write_piece(const Engine_of &, std::string_view input, std::string &out,
                   size_t at) const {
    const uint64_t length = input.size();
    out.resize(at + length);
    char *to = out.data() + at;
    std::memcpy(to, input.data(), length);
    // Margins come from non-negative 64-bit integers, so their sum cannot
    // wrap around.
    if (length <= margin1_ + margin2_) {
      if (!inner_) std::memset(to, mask_, length);
    } else if (inner_) {
      std::memset(to + margin1_, mask_, length - margin1_ - margin2_);
    } else {
      std::memset(to, mask_, margin1_);
      std::memset(to + length - margin2_, mask_, margin2_);
    }
  }
  bool draws() const override { return false; }
  bool operator==(const Crop_token &other) const {
    return inner_ == other.inner_ && margin1_ == other.margin1_ &&
           margin2_ == other.margin2_ && mask_ == other.mask_;
  }

 private:
  bool inner_;
  uint64_t margin1_;
  uint64_t margin2_;
  char mask_;
};

}  // namespace veilix

#endif
