#include "engine/ff1.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/fixed_number.h"
#include "engine/key/secret_key.h"

namespace veilix {
namespace {

constexpr unsigned ROUNDS = 10;
constexpr size_t BLOCK = 16;
// The largest b (bytes of a half) for which the rounds run on 128-bit
// words: then d <= 16, so the round's output is one AES block, and the
// halves and their sums stay far below 2^126 (Wide_divisor's bound).
constexpr size_t WIDE_MAX_B = 12;
// The longer half of a numeral string.
constexpr size_t MAX_HALF = Ff1_cipher::MAX_LENGTH - Ff1_cipher::MAX_LENGTH / 2;

/* Bit length of MAX_RADIX^MAX_HALF - 1, the largest half as a number. */
constexpr size_t max_half_bits() {
  uint32_t limbs[64] = {1};
  size_t size = 1;
  for (size_t i = 0; i < MAX_HALF; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < size; ++j) {
      const uint64_t p = uint64_t{limbs[j]} * Ff1_cipher::MAX_RADIX + carry;
      limbs[j] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    if (carry != 0) limbs[size++] = static_cast<uint32_t>(carry);
  }
  size_t j = 0;
  while (limbs[j] == 0) limbs[j++] = 0xFFFFFFFF;
  --limbs[j];
  while (size > 1 && limbs[size - 1] == 0) --size;
  return (size - 1) * 32 + std::bit_width(limbs[size - 1]);
}

// b: bytes of a half in the round function's input; d: bytes of its output.
constexpr size_t MAX_B = (max_half_bits() + 7) / 8;
constexpr size_t MAX_D = 4 * ((MAX_B + 3) / 4) + 4;
// The largest number: the round function's output, MAX_D / 4 limbs (the
// halves and their sums are smaller).
constexpr size_t LIMBS = MAX_D / 4;
static_assert(LIMBS * 32 > max_half_bits() + 1);
// The round input after the tweak's whole blocks: up to 15 tweak bytes, up
// to 15 zero bytes, the round number and b bytes, a multiple of 16.
constexpr size_t MAX_TAIL = (15 + 15 + 1 + MAX_B + 15) / 16 * 16;
constexpr size_t MAX_OUTPUT = (MAX_D + 15) / 16 * 16;

using Number = Fixed_number<LIMBS>;

/* What one radix and length fix: the halves' lengths u and v, their moduli
 * radix^u and radix^v, the byte counts b and d, and the constants for
 * converting between numerals and numbers. */
struct Shape {
  unsigned radix = 0;
  size_t n = 0, u = 0, v = 0;
  size_t b = 0, d = 0;
  Number modulus[2];               // [0] radix^u, [1] radix^v
  Small_divisor small_modulus[2];  // used when the modulus has one limb
  Wide_divisor wide_modulus[2];    // used when b <= WIDE_MAX_B
  size_t word_digits = 0;          // numerals per 64-bit word
  Wide_divisor word_divisor;       // radix^word_digits
  size_t chunk_digits = 0;         // numerals per 32-bit chunk
  uint32_t powers[33] = {};        // radix^k for k <= chunk_digits
  Small_divisor chunk_divisor;     // radix^chunk_digits
  Small_divisor radix_divisor;

  void build(unsigned radix_, size_t n_) {
    radix = radix_;
    n = n_;
    u = n / 2;
    v = n - u;
    powers[0] = 1;
    chunk_digits = 0;
    while (uint64_t{powers[chunk_digits]} * radix <= 0xFFFFFFFF) {
      powers[chunk_digits + 1] = powers[chunk_digits] * radix;
      ++chunk_digits;
    }
    chunk_divisor = Small_divisor(powers[chunk_digits]);
    radix_divisor = Small_divisor(radix);
    const size_t lengths[2] = {u, v};
    for (int h = 0; h < 2; ++h) {
      Number &m = modulus[h];
      m = Number::of(1);
      for (size_t i = 0; i < lengths[h]; ++i) mul_add(m, radix, 0);
      if (m.size == 1) small_modulus[h] = Small_divisor(m.limb[0]);
    }
    // b = ceil(ceil(v * log2(radix)) / 8), computed exactly: the bit length
    // of radix^v - 1 is ceil(log2(radix^v)).
    Number top = modulus[1];
    subtract(top, Number::of(1));
    b = (top.bit_length() + 7) / 8;
    d = 4 * ((b + 3) / 4) + 4;
    assert(b <= MAX_B && d <= MAX_D);
    if (b <= WIDE_MAX_B) {
      for (int h = 0; h < 2; ++h)
        wide_modulus[h] = Wide_divisor(to_uint128(modulus[h]));
      uint64_t power = 1;
      word_digits = 0;
      for (; power <= ~uint64_t{0} / radix; power *= radix) ++word_digits;
      word_divisor = Wide_divisor(power);
    }
  }

  /* The number that the numerals at `digits` (most significant first)
   * stand for. */
  void to_number(const uint8_t *digits, size_t length, Number &x) const {
    x.size = 0;
    for (size_t i = 0; i < length;) {
      const size_t k = std::min(chunk_digits, length - i);
      uint32_t chunk = 0;
      for (size_t j = 0; j < k; ++j) chunk = chunk * radix + digits[i + j];
      mul_add(x, powers[k], chunk);
      i += k;
    }
  }

  /* The same for a number below 2^64. */
  uint64_t to_word(const uint8_t *digits, size_t length) const {
    // Four numerals at a time: a group's value does not depend on x, so the
    // chain of dependent multiplications is a quarter as long.
    const uint64_t r = radix, r4 = powers[4];  // chunk_digits >= 6
    uint64_t x = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4)
      x = x * r4 + ((digits[i] * r + digits[i + 1]) * r + digits[i + 2]) * r +
          digits[i + 3];
    for (; i < length; ++i) x = x * r + digits[i];
    return x;
  }

  /* The same for a number below 2^96 (b <= WIDE_MAX_B): the leading
   * numerals and the last word_digits as two 64-bit words, which the
   * processor works on side by side, then one multiplication. */
  Uint128 to_wide(const uint8_t *digits, size_t length) const {
    if (length <= word_digits) return to_word(digits, length);
    const size_t top = length - word_digits;
    return Uint128{to_word(digits, top)} * word_divisor.value() +
           to_word(digits + top, word_digits);
  }

  /* Writes x < radix^length < 2^64 as `length` numerals. */
  void word_to_numerals(uint64_t x, size_t length, uint8_t *out) const {
    if (radix == 10) {
      // The common radix, by a constant divisor, two numerals per division
      // (half as long a chain of dependent divisions).
      size_t pos = length;
      for (; pos >= 2; pos -= 2, x /= 100) {
        const unsigned pair = static_cast<unsigned>(x % 100);
        out[pos - 1] = static_cast<uint8_t>(pair % 10);
        out[pos - 2] = static_cast<uint8_t>(pair / 10);
      }
      if (pos == 1) out[0] = static_cast<uint8_t>(x % 10);
      return;
    }
    for (size_t pos = length; pos-- > 0;) {
      uint64_t q;
      out[pos] = static_cast<uint8_t>(radix_divisor.divide(x, &q));
      x = q;
    }
  }

  /* Writes x < radix^length < 2^96 as `length` numerals: the last
   * word_digits from x mod radix^word_digits, the others from the quotient,
   * which is below 2^64 (radix^word_digits >= 2^64 / radix). */
  void word_to_numerals(Uint128 x, size_t length, uint8_t *out) const {
    if ((x >> 64) == 0) {
      word_to_numerals(static_cast<uint64_t>(x), length, out);
      return;
    }
    assert(length > word_digits);
    Uint128 high;
    const Uint128 low = word_divisor.divide(x, &high);
    const size_t top = length - word_digits;
    word_to_numerals(static_cast<uint64_t>(high), top, out);
    word_to_numerals(static_cast<uint64_t>(low), word_digits, out + top);
  }

  /* Writes x < radix^length as `length` numerals. */
  void to_numerals(Number x, size_t length, uint8_t *out) const {
    size_t pos = length;
    while (pos > 0) {
      uint64_t chunk;
      size_t k;
      if (pos > chunk_digits) {
        chunk = chunk_divisor.divide(x);
        k = chunk_digits;
      } else {
        // What is left is below radix^pos <= radix^chunk_digits < 2^32.
        chunk = x.size == 0 ? 0 : x.limb[0];
        k = pos;
      }
      for (size_t j = 0; j < k; ++j) {
        uint64_t q;
        out[--pos] = static_cast<uint8_t>(radix_divisor.divide(chunk, &q));
        chunk = q;
      }
    }
  }
};

/* Whether every one of the n numerals at `in` is below `radix` (<= 128):
 * eight at a time, each byte's top bit set by the sum when the byte is at
 * least the radix (its low seven bits plus 128 - radix carry into bit 7,
 * never into the next byte) or already set when the byte is 128 or more. */
bool numerals_below(const uint8_t *in, size_t n, unsigned radix) {
  constexpr uint64_t ONES = 0x0101010101010101, TOPS = ONES * 0x80;
  const uint64_t offset = (0x80 - radix) * ONES;
  uint64_t bad = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    bad |= (w | ((w & ~TOPS) + offset)) & TOPS;
  }
  for (; i < n; ++i) bad |= in[i] >= radix;
  return bad == 0;
}

void xor_block(unsigned char *into, const unsigned char *from) {
  for (size_t i = 0; i < BLOCK; ++i) into[i] ^= from[i];
}

/* A value between memory order and big-endian. */
uint64_t big_endian(uint64_t x) {
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap64(x);
  return x;
}

/* What every round starts from: the CBC-MAC's chaining value after P, the
 * tweak's whole blocks and any other fixed blocks, then the rest of Q (one
 * or more blocks; its last 1 + b bytes are the round number and NUM(half),
 * zero here). */
struct Rounds {
  unsigned char chain[BLOCK];
  unsigned char q[MAX_TAIL];  // the rest of Q
  size_t tail_begin;          // where the blocks not folded in start
  size_t tail_end;
  const unsigned char *tail() const { return q + tail_begin; }
  size_t tail_length() const { return tail_end - tail_begin; }
};

}  // namespace

struct Ff1_cipher::State {
  State() : context(EVP_CIPHER_CTX_new()) {
    if (context == nullptr) throw std::bad_alloc();
  }
  ~State() {
    EVP_CIPHER_CTX_free(context);
    for (Cached_shape &c : cache)
      OPENSSL_cleanse(c.header_block, sizeof c.header_block);
  }
  State(const State &) = delete;
  State &operator=(const State &) = delete;

  /* Encrypts `blocks` blocks in place. */
  bool aes(unsigned char *bytes, size_t blocks) {
    const int length = static_cast<int>(blocks * BLOCK);
    int written = 0;
    return EVP_EncryptUpdate(context, bytes, &written, bytes, length) == 1 &&
           written == length;
  }

  /* The ten rounds once the chaining value before the bytes that change
   * is known: on 64-bit words when radix^v < 2^64 (WIDTH 32 when it is
   * below 2^32, 64 otherwise), on 128-bit words (WIDTH 128) when
   * b <= WIDE_MAX_B (radix^v <= 2^96), else on Numbers. */
  template <int WIDTH>
  bool word_rounds(bool decrypting, const Rounds &rounds, const uint8_t *in,
                   uint8_t *out);
  bool number_rounds(bool decrypting, const Rounds &rounds, const uint8_t *in,
                     uint8_t *out);

  /* A shape, and the AES of the round input's first block, which depends
   * on the key, the shape and the tweak length only. */
  struct Cached_shape {
    bool valid = false;
    Shape shape;
    bool header_valid = false;
    size_t header_tweak_length = 0;
    unsigned char header_block[BLOCK] = {};
  };

  EVP_CIPHER_CTX *context;
  bool keyed = false;
  /* The last two shapes used, so that calls alternating between two (a
   * text token's letters and digits) build neither anew each time. */
  Cached_shape cache[2];
  size_t last_used = 0;
  const Shape *shape = nullptr;  // the shape of the call in progress
};

size_t Ff1_cipher::min_length(unsigned radix) {
  if (radix < MIN_RADIX || radix > MAX_RADIX) return 0;
  size_t n = 0;
  for (uint64_t domain = 1; domain < MIN_DOMAIN; domain *= radix) ++n;
  return n;
}

Ff1_cipher::Ff1_cipher() : state_(std::make_unique<State>()) {}

Ff1_cipher::~Ff1_cipher() = default;

bool Ff1_cipher::keyed() const { return state_->keyed; }

bool Ff1_cipher::set_key(const unsigned char *key, size_t length) {
  State &st = *state_;
  st.keyed = false;
  for (State::Cached_shape &c : st.cache) c.header_valid = false;
  const EVP_CIPHER *cipher = length == 16   ? EVP_aes_128_ecb()
                             : length == 24 ? EVP_aes_192_ecb()
                             : length == 32 ? EVP_aes_256_ecb()
                                            : nullptr;
  if (cipher == nullptr || key == nullptr) return false;
  st.keyed =
      EVP_EncryptInit_ex(st.context, cipher, nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(st.context, 0) == 1;
  // The key expansion passed the key through registers and libcrypto's
  // frames; the schedule itself stays in the context.
  wipe_key_traces();
  return st.keyed;
}

bool Ff1_cipher::encrypt(unsigned radix, const unsigned char *tweak,
                         size_t tweak_length, const uint8_t *in, size_t n,
                         uint8_t *out) {
  return crypt(false, radix, tweak, tweak_length, in, n, out);
}

bool Ff1_cipher::decrypt(unsigned radix, const unsigned char *tweak,
                         size_t tweak_length, const uint8_t *in, size_t n,
                         uint8_t *out) {
  return crypt(true, radix, tweak, tweak_length, in, n, out);
}

bool Ff1_cipher::crypt(bool decrypting, unsigned radix,
                       const unsigned char *tweak, size_t tweak_length,
                       const uint8_t *in, size_t n, uint8_t *out) {
  const bool ok =
      crypt_numerals(decrypting, radix, tweak, tweak_length, in, n, out);
  // AES leaves round keys (the first two are the key itself) in registers.
  wipe_key_registers();
  return ok;
}

bool Ff1_cipher::crypt_numerals(bool decrypting, unsigned radix,
                                const unsigned char *tweak, size_t t,
                                const uint8_t *in, size_t n, uint8_t *out) {
  State &st = *state_;
  if (!st.keyed || radix < MIN_RADIX || radix > MAX_RADIX) return false;
  if (n < min_length(radix) || n > MAX_LENGTH) return false;
  if (t > 0xFFFFFFFF || (tweak == nullptr && t != 0)) return false;
  if (!numerals_below(in, n, radix)) return false;

  size_t slot = st.last_used;
  auto fits = [&](const State::Cached_shape &c) {
    return c.valid && c.shape.radix == radix && c.shape.n == n;
  };
  if (!fits(st.cache[slot])) {
    slot = 1 - slot;
    if (!fits(st.cache[slot])) {  // replace the one used less recently
      State::Cached_shape &c = st.cache[slot];
      c.valid = false;
      c.header_valid = false;
      c.shape.build(radix, n);
      c.valid = true;
    }
  }
  st.last_used = slot;
  State::Cached_shape &cached = st.cache[slot];
  const Shape &s = cached.shape;
  st.shape = &s;

  // The round function is a CBC-MAC over P || Q. P (one block) and the
  // tweak's whole blocks at the start of Q are the same in every round, so
  // the chaining value after them is computed once.
  if (!cached.header_valid || cached.header_tweak_length != t) {
    cached.header_valid = false;
    unsigned char *p = cached.header_block;
    p[0] = 1;
    p[1] = 2;
    p[2] = 1;
    p[3] = static_cast<unsigned char>(radix >> 16);
    p[4] = static_cast<unsigned char>(radix >> 8);
    p[5] = static_cast<unsigned char>(radix);
    p[6] = 10;
    p[7] = static_cast<unsigned char>(s.u % 256);
    for (int i = 0; i < 4; ++i) {
      p[8 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
      p[12 + i] = static_cast<unsigned char>(t >> (24 - 8 * i));
    }
    if (!st.aes(p, 1)) return false;
    cached.header_tweak_length = t;
    cached.header_valid = true;
  }
  unsigned char chain[BLOCK];
  std::memcpy(chain, cached.header_block, BLOCK);
  const size_t whole = t / BLOCK;
  for (size_t k = 0; k < whole; ++k) {
    xor_block(chain, tweak + BLOCK * k);
    if (!st.aes(chain, 1)) return false;
  }

  // The rest of Q: the tweak's last bytes, zeros up to a block boundary
  // after the round number and b bytes, the round number, NUM(half). Only
  // the last 1 + b bytes change from round to round; whole blocks before
  // them are folded into the chaining value here, once.
  Rounds rounds;
  const size_t rest = t % BLOCK;
  const size_t pad = (BLOCK - (t + s.b + 1) % BLOCK) % BLOCK;
  rounds.tail_end = rest + pad + 1 + s.b;
  if (rest != 0) std::memcpy(rounds.q, tweak + BLOCK * whole, rest);
  std::memset(rounds.q + rest, 0, pad + 1 + s.b);
  rounds.tail_begin = (rest + pad) / BLOCK * BLOCK;
  for (size_t k = 0; k < rounds.tail_begin; k += BLOCK) {
    xor_block(chain, rounds.q + k);
    if (!st.aes(chain, 1)) return false;
  }
  std::memcpy(rounds.chain, chain, BLOCK);

  return s.modulus[1].size == 1
             ? st.word_rounds<32>(decrypting, rounds, in, out)
         : s.modulus[1].size == 2
             ? st.word_rounds<64>(decrypting, rounds, in, out)
         : s.b <= WIDE_MAX_B ? st.word_rounds<128>(decrypting, rounds, in, out)
                             : st.number_rounds(decrypting, rounds, in, out);
}

template <int WIDTH>
bool Ff1_cipher::State::word_rounds(bool decrypting, const Rounds &rounds,
                                    const uint8_t *in, uint8_t *out) {
  using Word = std::conditional_t<WIDTH == 128, Uint128, uint64_t>;
  const Shape &s = *shape;
  // b <= 12: the round number and NUM(half) are the last 1 + b bytes of
  // the only block that changes, which is the chaining value xor that
  // block's fixed bytes, xor the round's 128-bit big-endian
  // (i << 8b) | NUM(half); and y, the first d <= 16 bytes of the round's
  // AES output, fits 128 bits. WIDTH 32 (both moduli below 2^32): b <= 4,
  // so that value fits the last eight bytes, and d = 8. WIDTH 64: d is 8
  // or 12.
  assert(s.b <= (WIDTH == 32   ? 4
                 : WIDTH == 64 ? 8
                               : WIDE_MAX_B) &&
         (WIDTH != 32 || s.d == 8) && (WIDTH != 64 || s.d <= 12) &&
         rounds.tail_length() == BLOCK);
  unsigned char base[BLOCK];
  std::memcpy(base, rounds.chain, BLOCK);
  xor_block(base, rounds.tail());
  uint64_t base_low, base_high;
  std::memcpy(&base_low, base, 8);
  std::memcpy(&base_high, base + 8, 8);
  Word modulus[2];
  for (int h = 0; h < 2; ++h) {
    if constexpr (WIDTH == 128)
      modulus[h] = s.wide_modulus[h].value();
    else
      modulus[h] = s.modulus[h].word();
  }
  const unsigned shift = static_cast<unsigned>(8 * s.b);
  const unsigned output_shift = static_cast<unsigned>(8 * (BLOCK - s.d));
  // y mod radix^m for round i on the half `number`.
  auto round_value = [&](unsigned i, Word number, Word *r) {
    uint64_t low = base_low, high;
    if constexpr (WIDTH == 32) {
      high = base_high ^ big_endian((uint64_t{i} << shift) | number);
    } else {
      const Uint128 v = (Uint128{i} << shift) | number;
      low ^= big_endian(static_cast<uint64_t>(v >> 64));
      high = base_high ^ big_endian(static_cast<uint64_t>(v));
    }
    unsigned char block[BLOCK];
    std::memcpy(block, &low, 8);
    std::memcpy(block + 8, &high, 8);
    if (!aes(block, 1)) return false;
    uint64_t y;
    std::memcpy(&y, block, 8);
    y = big_endian(y);
    if constexpr (WIDTH == 32) {
      uint64_t quotient;
      *r = s.small_modulus[i % 2].divide(y, &quotient);
      return true;
    }
    uint64_t rest;
    std::memcpy(&rest, block + 8, 8);
    Uint128 wide = Uint128{y} << 64 | big_endian(rest);
    if (s.d != BLOCK) wide >>= output_shift;  // the same in every round
    if constexpr (WIDTH == 64) {
      *r = s.d == 8 ? y % modulus[i % 2]
                    : static_cast<uint64_t>(wide % modulus[i % 2]);
    } else {
      Uint128 quotient;
      *r = s.wide_modulus[i % 2].divide(wide, &quotient);
    }
    return true;
  };
  // (x + r) mod m and (x - r) mod m for x, r < m, without overflow.
  auto add = [](Word x, Word r, Word m) {
    return x >= m - r ? x - (m - r) : x + r;
  };
  auto sub = [](Word x, Word r, Word m) {
    return x >= r ? x - r : x + (m - r);
  };
  // The halves keep their places; a pair of rounds gives both back in the
  // order they started in. Encrypting, round i adds to A and the halves
  // change places: x0 += F(x1) mod radix^u, then x1 += F(x0) mod radix^v.
  // Decrypting undoes that from round 9 down.
  Word x0, x1, r;
  if constexpr (WIDTH == 128) {
    x0 = s.to_wide(in, s.u);
    x1 = s.to_wide(in + s.u, s.v);
  } else {
    x0 = s.to_word(in, s.u);
    x1 = s.to_word(in + s.u, s.v);
  }
  for (unsigned pair = 0; pair < ROUNDS / 2; ++pair) {
    if (!decrypting) {
      const unsigned i = 2 * pair;
      if (!round_value(i, x1, &r)) return false;
      x0 = add(x0, r, modulus[0]);
      if (!round_value(i + 1, x0, &r)) return false;
      x1 = add(x1, r, modulus[1]);
    } else {
      const unsigned i = ROUNDS - 1 - 2 * pair;
      if (!round_value(i, x0, &r)) return false;
      x1 = sub(x1, r, modulus[1]);
      if (!round_value(i - 1, x1, &r)) return false;
      x0 = sub(x0, r, modulus[0]);
    }
  }
  s.word_to_numerals(x0, s.u, out);
  s.word_to_numerals(x1, s.v, out + s.u);
  return true;
}

bool Ff1_cipher::State::number_rounds(bool decrypting, const Rounds &rounds,
                                      const uint8_t *in, uint8_t *out) {
  const Shape &s = *shape;
  unsigned char tail[MAX_TAIL];
  const size_t tail_length = rounds.tail_length();
  std::memcpy(tail, rounds.tail(), tail_length);
  unsigned char *round_number = tail + tail_length - 1 - s.b;
  unsigned char *half_bytes = round_number + 1;
  const size_t extra_blocks = (s.d + BLOCK - 1) / BLOCK - 1;
  unsigned char output[MAX_OUTPUT];
  Number half[2], y, r;
  s.to_number(in, s.u, half[0]);
  s.to_number(in + s.u, s.v, half[1]);
  int a = 0;  // half[a] is A, half[1 - a] is B
  for (unsigned step = 0; step < ROUNDS; ++step) {
    const unsigned i = decrypting ? ROUNDS - 1 - step : step;
    *round_number = static_cast<unsigned char>(i);
    to_bytes(half[decrypting ? a : 1 - a], half_bytes, s.b);
    std::memcpy(output, rounds.chain, BLOCK);
    for (size_t k = 0; k < tail_length; k += BLOCK) {
      xor_block(output, tail + k);
      if (!aes(output, 1)) return false;
    }
    // S = R || AES(R xor [1]) || AES(R xor [2]) ..., cut to d bytes.
    for (size_t j = 1; j <= extra_blocks; ++j) {
      std::memcpy(output + BLOCK * j, output, BLOCK);
      output[BLOCK * j + BLOCK - 1] ^= static_cast<unsigned char>(j);
    }
    if (extra_blocks != 0 && !aes(output + BLOCK, extra_blocks)) return false;
    from_bytes(output, s.d, y);
    const unsigned h = i % 2;
    reduce(y, s.modulus[h], s.small_modulus[h], r);
    if (!decrypting) {
      Number &c = half[a];
      add(c, r);
      if (compare(c, s.modulus[h]) >= 0) subtract(c, s.modulus[h]);
    } else {
      Number &c = half[1 - a];
      if (compare(c, r) < 0) add(c, s.modulus[h]);
      subtract(c, r);
    }
    a = 1 - a;
  }
  s.to_numerals(half[a], s.u, out);
  s.to_numerals(half[1 - a], s.v, out + s.u);
  return true;
}

}  // namespace veilix
