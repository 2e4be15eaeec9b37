/* Fixed_number against OpenSSL's BIGNUM: remainders by small and long
 * divisors, sums and differences, on numbers built from edge limbs (0, 1,
 * 2^31 - 1, 2^31, 2^32 - 1) as well as random ones, which is what drives
 * the long division into its rare correction steps; Wide_divisor against
 * the compiler's 128-bit division. */
#include "engine/fixed_number.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>

namespace {

using veilix::Fixed_number;
using veilix::Small_divisor;
using Number = Fixed_number<12>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// limb[0] is the least significant, so the walk starts at the top and shifts by 32 bits:
// {0xFF000080, 0x01020304} becomes 0x01020304FF000080. Size 0 gives zero.
Bn to_bn(const Number &x) {
  Bn r(BN_new(), BN_free);
  for (size_t i = x.size; i-- > 0;) {
    BN_lshift(r.get(), r.get(), 32);
    BN_add_word(r.get(), x.limb[i]);
  }
  return r;
}

// BN_bn2hex allocates the text, so it is copied and then released with OPENSSL_free. The tests
// compare numbers as hex, which also makes a failure readable.
std::string hex(const BIGNUM *x) {
  char *text = BN_bn2hex(x);
  std::string out(text);
  OPENSSL_free(text);
  return out;
}
std::string hex(const Number &x) { return hex(to_bn(x).get()); }

// One generator yields both the numbers and the sizes, so the seed settles a test's whole
// sequence.
class Numbers {
 public:
  explicit Numbers(unsigned seed) : random_(seed) {}
  /* `limbs` limbs, the top one nonzero, each an edge value or random. */
  Number make(size_t limbs) {
    static const uint32_t EDGES[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    Number x;
    for (size_t i = 0; i < limbs; ++i)
      x.limb[i] = random_() % 2 == 0 ? EDGES[random_() % 5]
                                     : static_cast<uint32_t>(random_());
    // Keeps the top limb nonzero, so size is the number's true length and a modulus made here is
    // not zero. A 0 drawn for the top becomes 1.
    if (limbs > 0 && x.limb[limbs - 1] == 0) x.limb[limbs - 1] = 1;
    x.size = limbs;
    return x;
  }
  size_t below(size_t n) { return random_() % n; }

 private:
  std::mt19937 random_;
};

TEST(Fixed_number, RemaindersSumsAndDifferencesMatchBignum) {
  Numbers numbers(7);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(),
                                                      BN_CTX_free);
  for (int round = 0; round < 20000; ++round) {
    // 1 to 11 limbs out of 12: the sum of two remainders can reach almost 2m, and the spare limb
    // takes its carry.
    const Number m = numbers.make(1 + numbers.below(11));
    // 0 to 12 limbs, so x may be zero, shorter than m or longer.
    const Number x = numbers.make(numbers.below(13));
    // The small divisor stands for m when m has one limb. For a longer m it is built from 1,
    // because reduce takes one in either case.
    const Small_divisor small(m.size == 1 ? m.limb[0] : 1);
    Number r;
    veilix::reduce(x, m, small, r);
    Bn want(BN_new(), BN_free);
    BN_mod(want.get(), to_bn(x).get(), to_bn(m).get(), ctx.get());
    ASSERT_EQ(hex(r), hex(want.get()))
        << hex(x) << " mod " << hex(m) << " round " << round;

    // (r + r2) mod m and (r - r2) mod m as the rounds compute them.
    Number r2;
    // Reduced by the same m, since the two steps below need both operands under m.
    veilix::reduce(numbers.make(numbers.below(13)), m, small, r2);
    Number sum = r;
    veilix::add(sum, r2);
    // Both operands are below m, so the sum is below 2m and one subtraction is enough: modulo 10,
    // 7 + 8 = 15 becomes 5.
    if (veilix::compare(sum, m) >= 0) veilix::subtract(sum, m);
    BN_mod_add(want.get(), to_bn(r).get(), to_bn(r2).get(), to_bn(m).get(),
               ctx.get());
    ASSERT_EQ(hex(sum), hex(want.get())) << round;
    Number difference = r;
    // m goes in before the subtraction so that the unsigned number does not fall below zero:
    // modulo 10, 3 - 8 is worked as 13 - 8 = 5.
    if (veilix::compare(difference, r2) < 0) veilix::add(difference, m);
    veilix::subtract(difference, r2);
    BN_mod_sub(want.get(), to_bn(r).get(), to_bn(r2).get(), to_bn(m).get(),
               ctx.get());
    ASSERT_EQ(hex(difference), hex(want.get())) << round;
  }
}

// Compares with the built-in 64-bit / and %, for divisors from 1 to the largest 32-bit value.
TEST(Fixed_number, SmallDivisorIsExactAtTheEdges) {
  const uint32_t divisors[] = {
      1, 2, 3, 10, 36, 1000000000, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  const uint64_t values[] = {0,
                             1,
                             0xFFFFFFFF,
                             0x100000000,
                             999999999999,
                             0x8000000000000000,
                             0xFFFFFFFFFFFFFFFE,
                             0xFFFFFFFFFFFFFFFF};
  for (uint32_t d : divisors) {
    const Small_divisor divisor(d);
    for (uint64_t x : values) {
      // Values around each x, with the places where the quotient steps: for d = 10 and x =
      // 999999999999 the last two are 999999999990, remainder 0, and 999999999989, remainder 9.
      // Where x - d or the - 1 passes below zero it wraps to a large 64-bit value, which is a
      // valid dividend as well.
      for (uint64_t y : {x, x - d, x + d, x / d * d, x / d * d - 1}) {
        uint64_t q;
        const uint64_t r = divisor.divide(y, &q);
        EXPECT_EQ(q, y / d) << y << " / " << d;
        EXPECT_EQ(r, y % d) << y << " % " << d;
      }
    }
  }
}

/* Against the compiler's own 128-bit division, at divisors and values
 * where the reciprocal's estimate falls short (just below multiples of the
 * divisor, the largest values) and on random pairs. */
TEST(Fixed_number, WideDivisorIsExactAtTheEdgesAndOnRandomValues) {
  using veilix::Uint128;
  // C++ has no 128-bit literals, so the large constants are built by shifts and products.
  const Uint128 one = 1, all = ~Uint128{0};
  Uint128 ten19 = 1;
  // 10^19 is the largest power of ten that fits in 64 bits.
  for (int i = 0; i < 19; ++i) ten19 *= 10;
  // From 2 to just under 2^126, with both sides of 2^64. ten19 * ten19 is 10^38, still below
  // 2^128, so that product does not wrap before the division to 10^28.
  const Uint128 divisors[] = {2,
                              3,
                              10,
                              ten19,
                              ten19 * 10,
                              ten19 * ten19 / 10000000000,
                              (one << 64) - 1,
                              one << 64,
                              (one << 64) + 1,
                              one << 96,
                              (one << 125) + 12345,
                              (one << 126) - 1};
  const Uint128 values[] = {0,       1,  (one << 64) - 1, one << 64, one << 127,
                            all - 1, all};
  // Returns a bool, so the 128-bit values stay out of the assertion itself; the messages print
  // them as double, which is approximate.
  auto check = [](const veilix::Wide_divisor &divisor, Uint128 y) {
    const Uint128 d = divisor.value();
    Uint128 q;
    const Uint128 r = divisor.divide(y, &q);
    return q == y / d && r == y % d;
  };
  for (Uint128 d : divisors) {
    const veilix::Wide_divisor divisor(d);
    // As in the 64-bit test, differences below zero wrap and give further large dividends.
    for (Uint128 x : values)
      for (Uint128 y : {x, x - d, x + d, x / d * d, x / d * d - 1})
        EXPECT_TRUE(check(divisor, y))
            << static_cast<double>(y) << " / " << static_cast<double>(d);
  }
  std::mt19937_64 random(11);
  for (int i = 0; i < 100000; ++i) {
    const Uint128 y = Uint128{random()} << 64 | random();
    // The shift is 2 to 125, leaving at most 126 to 3 bits, so divisors of many sizes come up and
    // none exceeds the largest one listed above.
    Uint128 d = (Uint128{random()} << 64 | random()) >> (2 + random() % 124);
    // A long shift can leave 0 or 1; 2 is the smallest divisor used in this test.
    if (d < 2) d = 2;
    ASSERT_TRUE(check(veilix::Wide_divisor(d), y))
        << static_cast<double>(y) << " / " << static_cast<double>(d);
  }
}

TEST(Fixed_number, BytesRoundTripMostSignificantFirst) {
  // Twelve bytes are three limbs, and the first four bytes are the most significant.
  const unsigned char bytes[12] = {0,    0,    0,    0,    0x01, 0x02,
                                   0x03, 0x04, 0xFF, 0x00, 0x00, 0x80};
  Number x;
  veilix::from_bytes(bytes, sizeof bytes, x);
  EXPECT_EQ(x.size, 2u);  // the leading zero limb is trimmed
  EXPECT_EQ(x.limb[0], 0xFF000080u);
  EXPECT_EQ(x.limb[1], 0x01020304u);
  // Nine bytes for an eight-byte number: the output is not a whole number of limbs, and the extra
  // byte in front must be written as zero.
  unsigned char out[9];
  veilix::to_bytes(x, out, sizeof out);
  const unsigned char want[9] = {0,    0x01, 0x02, 0x03, 0x04,
                                 0xFF, 0x00, 0x00, 0x80};
  // Strings built from ranges compare all nine bytes, zeros included.
  EXPECT_EQ(std::string(out, out + 9), std::string(want, want + 9));
}

}  // namespace
