/* Ff1_cipher: the published FF1 samples (AES-128/192/256, radix 10 and 36,
 * with and without a tweak), a comparison with a plain reference built on
 * OpenSSL's BIGNUM over every radix and length (one object rekeyed and
 * reused, so its caches are crossed), round trips, and the refusals. */
#include "engine/ff1.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ff1_reference.h"

namespace {

using ff1_reference::Bytes;
using ff1_reference::Numerals;
using ff1_reference::reference_encrypt;
using veilix::Ff1_cipher;

// Takes the digits in pairs, so a last odd digit would be dropped: "2B7" gives the single byte
// 0x2B.
Bytes from_hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A character's index is its numeral: '0' is 0, 'a' is 10, 'z' is 35. The radix 36 samples are
// written this way, in lower case.
const char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The text must use ALPHABET alone. For another character, such as a capital, find gives npos,
// which the cast turns into 255, a numeral outside every radix.
Numerals numerals(const std::string &text) {
  Numerals out;
  for (char c : text)
    out.push_back(static_cast<uint8_t>(std::string(ALPHABET).find(c)));
  return out;
}

// Inverse of numerals. Each numeral indexes ALPHABET unchecked, so it must be below 36.
std::string text(const Numerals &x) {
  std::string out;
  for (uint8_t d : x) out += ALPHABET[d];
  return out;
}

/* ---- Tests ---- */

struct Sample {
  // Printed on failure, to tell which row broke.
  int number;
  const char *key, *tweak;
  unsigned radix;
  const char *plaintext, *ciphertext;
};
// The order counts: 1 to 3 have 16-byte keys, 4 to 6 have 24 and 7 to 9 have 32. Later tests take
// the 32-byte key by index, SAMPLES[6] and SAMPLES[8], so a row put in front of these would change
// their key.
const Sample SAMPLES[] = {
    {1, "2B7E151628AED2A6ABF7158809CF4F3C", "", 10, "0123456789", "2433477484"},
    {2, "2B7E151628AED2A6ABF7158809CF4F3C", "39383736353433323130", 10,
     "0123456789", "6124200773"},
    {3, "2B7E151628AED2A6ABF7158809CF4F3C", "3737373770717273373737", 36,
     "0123456789abcdefghi", "a9tv40mll9kdu509eum"},
    {4, "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F", "", 10,
     "0123456789", "2830668132"},
    {5, "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F",
     "39383736353433323130", 10, "0123456789", "2496655549"},
    {6, "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F",
     "3737373770717273373737", 36, "0123456789abcdefghi",
     "xbj3kv35jrawxv32ysr"},
    {7, "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F7F036D6F04FC6A94", "",
     10, "0123456789", "6657667009"},
    {8, "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F7F036D6F04FC6A94",
     "39383736353433323130", 10, "0123456789", "1001623463"},
    {9, "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F7F036D6F04FC6A94",
     "3737373770717273373737", 36, "0123456789abcdefghi",
     "xs8a0azh2avyalyzuwd"},
};

// One cipher object serves all samples, so it is also rekeyed from 16 to 24 and from 24 to 32
// bytes on the way.
TEST(Ff1, ReproducesThePublishedSamplesBothWays) {
  Ff1_cipher cipher;
  for (const Sample &c : SAMPLES) {
    const Bytes key = from_hex(c.key), tweak = from_hex(c.tweak);
    const Numerals plain = numerals(c.plaintext);
    ASSERT_TRUE(cipher.set_key(key.data(), key.size())) << c.number;
    Numerals out(plain.size());
    ASSERT_TRUE(cipher.encrypt(c.radix, tweak.data(), tweak.size(),
                               plain.data(), plain.size(), out.data()))
        << c.number;
    EXPECT_EQ(text(out), c.ciphertext) << "sample " << c.number;
    // Input and output are the same buffer here, so this also requires that decryption works in
    // place.
    ASSERT_TRUE(cipher.decrypt(c.radix, tweak.data(), tweak.size(), out.data(),
                               out.size(), out.data()))
        << c.number;
    EXPECT_EQ(text(out), c.plaintext) << "sample " << c.number;
    // The reference the next test compares with gives the samples too.
    EXPECT_EQ(text(reference_encrypt(key, tweak, c.radix, plain)), c.ciphertext)
        << "reference, sample " << c.number;
  }
}

/* Every radix and every length, with a random tweak (empty a quarter of
 * the time), numerals and key size, on one object: its shape, header and
 * key are reused or replaced from one case to the next, and every way of
 * working the rounds (single words, 64-bit words, long numbers) is met at
 * its edges. */
TEST(Ff1, AgreesWithTheReferenceAndRoundTripsOverEveryRadixAndLength) {
  // A fixed seed makes each run draw the same cases, so a failure can be repeated.
  std::mt19937 random(20261224);
  // A draw from 0 to n - 1; n must not be 0.
  auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  Ff1_cipher cipher;
  Bytes key;
  // Runs on across radices instead of starting again, so the extremes picked by round % 50 fall on
  // varying lengths.
  int round = 0;
  for (unsigned radix = Ff1_cipher::MIN_RADIX; radix <= Ff1_cipher::MAX_RADIX;
       ++radix) {
    // The shortest length depends on the radix: 20 for radix 2, 6 for radix 10, 4 for radix 36.
    for (size_t n = Ff1_cipher::min_length(radix); n <= Ff1_cipher::MAX_LENGTH;
         ++n, ++round) {
      // The empty key forces set_key on the first case. Afterwards about one case in eight rekeys,
      // and in the others the key stays while the length, and at times the radix, moves on.
      if (key.empty() || below(8) == 0) {
        // below(3) gives 0, 1 or 2, hence 16, 24 or 32 bytes.
        key.resize(16 + 8 * below(3));
        for (auto &k : key) k = static_cast<unsigned char>(random());
        ASSERT_TRUE(cipher.set_key(key.data(), key.size()));
      }
      // Lengths run from 0 to 39, so the round function's input, tweak included, takes differing
      // numbers of blocks and amounts of padding.
      Bytes tweak(below(4) == 0 ? 0 : below(40));
      for (auto &b : tweak) b = static_cast<unsigned char>(random());
      Numerals plain(n);
      for (auto &d : plain) d = static_cast<uint8_t>(below(radix));
      // The extremes of the domain: all zeros and all radix - 1.
      if (round % 50 == 1) plain.assign(n, 0);
      // Cases 2, 52, 102 and so on. With radix - 1 in each place both halves hold their largest
      // value, where the additions in the rounds are most likely to pass the modulus.
      if (round % 50 == 2) plain.assign(n, static_cast<uint8_t>(radix - 1));

      const std::string where = "radix " + std::to_string(radix) + " n " +
                                std::to_string(n) + " tweak " +
                                std::to_string(tweak.size()) + " key " +
                                std::to_string(key.size());
      // Separate buffers: the token has to survive decryption, and plain is still needed for the
      // last comparison.
      Numerals token(n), back(n);
      ASSERT_TRUE(cipher.encrypt(radix, tweak.data(), tweak.size(),
                                 plain.data(), n, token.data()))
          << where;
      // A round trip alone would accept a cipher that is wrong in the same way in both directions;
      // the reference ties the token itself down.
      ASSERT_EQ(token, reference_encrypt(key, tweak, radix, plain)) << where;
      ASSERT_TRUE(cipher.decrypt(radix, tweak.data(), tweak.size(),
                                 token.data(), n, back.data()))
          << where;
      ASSERT_EQ(back, plain) << where;
    }
  }
}

/* Calls that go back and forth between shapes (a text token's letters and
 * digits), with a new key now and then: a shape and its first block kept
 * from an earlier call must never outlive the key or the tweak length
 * they were made for. Three shapes, so one is sometimes pushed out. */
TEST(Ff1, AlternatingShapesTweaksAndKeysAgreeWithTheReference) {
  // The seed fixes the whole order of shapes, tweaks and keys, so "call i" in a message names the
  // same call on each run.
  std::mt19937 random(4);
  // Two shapes share radix 10, so the radix alone does not tell them apart. Their longer halves
  // differ in size: 10^4 fits in 32 bits, 26^7 = 8031810176 needs more than 32, and 10^23 needs
  // more than 64.
  const struct {
    unsigned radix;
    size_t n;
  } shapes[] = {{26, 14}, {10, 8}, {10, 45}};
  Ff1_cipher cipher;
  Bytes key(32);
  for (int i = 0; i < 300; ++i) {
    // The first call has to set a key, since a cipher without one refuses. Later about one call in
    // ten does, so runs of calls share a key while shape and tweak change.
    if (i == 0 || random() % 10 == 0) {
      key.resize(16 + 8 * (random() % 3));
      for (auto &k : key) k = static_cast<unsigned char>(random());
      ASSERT_TRUE(cipher.set_key(key.data(), key.size()));
    }
    const auto &shape = shapes[random() % 3];
    // Lengths 0 to 19 lie on both sides of a 16-byte block, and a shape often comes back with
    // another tweak length.
    Bytes tweak(random() % 3 == 0 ? 0 : random() % 20);
    for (auto &b : tweak) b = static_cast<unsigned char>(random());
    Numerals plain(shape.n), token(shape.n), back(shape.n);
    for (auto &d : plain) d = static_cast<uint8_t>(random() % shape.radix);
    ASSERT_TRUE(cipher.encrypt(shape.radix, tweak.data(), tweak.size(),
                               plain.data(), shape.n, token.data()));
    ASSERT_EQ(token, reference_encrypt(key, tweak, shape.radix, plain))
        << "call " << i << " radix " << shape.radix << " n " << shape.n;
    // Decryption follows with the same key, shape and tweak, so what encryption left in the object
    // is used in the other direction too.
    ASSERT_TRUE(cipher.decrypt(shape.radix, tweak.data(), tweak.size(),
                               token.data(), shape.n, back.data()));
    ASSERT_EQ(back, plain) << "call " << i;
  }
}

TEST(Ff1, ATweakChangesTheTokenAndOnlyTheSameTweakDecrypts) {
  const Bytes key = from_hex(SAMPLES[8].key);
  Ff1_cipher cipher;
  ASSERT_TRUE(cipher.set_key(key.data(), key.size()));
  const Numerals plain = numerals("4111111111111111");
  // "orders" and "Orders" differ in the case of one letter, which must be enough to change the
  // token.
  const std::string tweaks[] = {"", "customers", "orders", "Orders"};
  std::vector<Numerals> tokens;
  for (const std::string &t : tweaks) {
    Numerals token(plain.size());
    ASSERT_TRUE(
        cipher.encrypt(10, reinterpret_cast<const unsigned char *>(t.data()),
                       t.size(), plain.data(), plain.size(), token.data()));
    // Each token is compared with those before it, so the four tweaks are compared in all six
    // pairs.
    for (const Numerals &other : tokens) EXPECT_NE(token, other) << t;
    tokens.push_back(token);
  }
  Numerals back(plain.size());
  // Undoes the "customers" token with the tweak "orders" (6 bytes). The call must still succeed:
  // the cipher cannot tell that a tweak is wrong, and the sign of it is a different plaintext.
  ASSERT_TRUE(cipher.decrypt(10,
                             reinterpret_cast<const unsigned char *>("orders"),
                             6, tokens[1].data(), plain.size(), back.data()));
  EXPECT_NE(back, plain);
}

// The wanted length is the first power to reach a million: 2^19 = 524288 is short and 2^20 =
// 1048576 is enough; 36^3 = 46656 is short and 36^4 = 1679616 is enough; 10^6 meets it exactly.
// Radices 1 and 37 lie outside the range and give 0.
TEST(Ff1, MinimumLengthIsTheSmallestDomainOfAMillion) {
  const struct {
    unsigned radix;
    size_t want;
  } cases[] = {{2, 20}, {3, 13}, {10, 6}, {16, 5}, {36, 4}, {1, 0}, {37, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(Ff1_cipher::min_length(c.radix), c.want) << c.radix;
}

/* n numerals 1, with `value` at `at`. */
Numerals with_one(size_t n, size_t at, uint8_t value) {
  // 1 is valid in every radix from 2 up, so `value` is the one numeral that can cause a refusal.
  // `at` must be below n.
  Numerals x(n, 1);
  x[at] = value;
  return x;
}

TEST(Ff1, RefusalsLeaveTheOutputUntouched) {
  const Bytes key = from_hex(SAMPLES[6].key);
  Ff1_cipher unkeyed, cipher;
  ASSERT_TRUE(cipher.set_key(key.data(), key.size()));
  const unsigned char tweak[] = "t";
  struct Case {
    const char *what;
    // A pointer, so that a row can choose the cipher that never got a key.
    Ff1_cipher *cipher;
    unsigned radix;
    Numerals in;
    const unsigned char *tweak;
    size_t tweak_length;
  };
  // Each row breaks one rule and keeps the others, so a refusal has one possible cause. The placed
  // numerals cover the groups of eight: place 7 ends the first group, 13 lies in the second, and
  // 20 of 21 is in the five left after two groups. 128 and 255 have the top bit of the byte set.
  const Case cases[] = {
      {"unkeyed", &unkeyed, 10, Numerals(10, 1), nullptr, 0},
      {"radix 1", &cipher, 1, Numerals(30, 0), nullptr, 0},
      {"radix 37", &cipher, 37, Numerals(10, 1), nullptr, 0},
      {"5 decimal digits", &cipher, 10, Numerals(5, 1), nullptr, 0},
      {"19 binary digits", &cipher, 2, Numerals(19, 1), nullptr, 0},
      {"3 base-36 digits", &cipher, 36, Numerals(3, 1), nullptr, 0},
      {"above the longest", &cipher, 10,
       Numerals(Ff1_cipher::MAX_LENGTH + 1, 1), nullptr, 0},
      {"numeral equal to the radix",
       &cipher,
       10,
       {1, 2, 3, 10, 5, 6},
       nullptr,
       0},
      {"numeral of radix 36 in radix 16",
       &cipher,
       16,
       {1, 2, 3, 4, 35},
       tweak,
       1},
      {"null tweak with a length", &cipher, 10, Numerals(10, 1), nullptr, 3},
      // Numerals are checked eight at a time, then one by one.
      {"10 among 40 decimal", &cipher, 10, with_one(40, 13, 10), nullptr, 0},
      {"36 among 16 base-36", &cipher, 36, with_one(16, 7, 36), nullptr, 0},
      {"128 among 24 binary", &cipher, 2, with_one(24, 3, 128), nullptr, 0},
      {"255 first of 20", &cipher, 10, with_one(20, 0, 255), nullptr, 0},
      {"2 last of 21 binary", &cipher, 2, with_one(21, 20, 2), nullptr, 0},
  };
  for (const Case &c : cases) {
    // Both directions have to apply the same checks, so each row runs twice.
    for (bool decrypting : {false, true}) {
      // 0xEE is 238, above any numeral, so even a partial write would show in the comparison
      // below.
      Numerals out(c.in.size(), 0xEE);
      const bool ok =
          decrypting ? c.cipher->decrypt(c.radix, c.tweak, c.tweak_length,
                                         c.in.data(), c.in.size(), out.data())
                     : c.cipher->encrypt(c.radix, c.tweak, c.tweak_length,
                                         c.in.data(), c.in.size(), out.data());
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(out, Numerals(c.in.size(), 0xEE)) << c.what;
    }
  }
  // The shortest and longest accepted lengths work.
  Numerals six(6, 9), longest(Ff1_cipher::MAX_LENGTH, 9);
  // Works in place, with the largest value of the domain. The null tweak is accepted because its
  // length is 0, unlike the row above with length 3.
  EXPECT_TRUE(cipher.encrypt(10, nullptr, 0, six.data(), 6, six.data()));
  EXPECT_TRUE(cipher.encrypt(10, nullptr, 0, longest.data(), longest.size(),
                             longest.data()));
}

TEST(Ff1, AKeyOfAnotherLengthLeavesTheCipherUnkeyed) {
  const Bytes key = from_hex(SAMPLES[8].key);
  Ff1_cipher cipher;
  // A good key goes in first, so that the refusals below have something to drop: keeping the old
  // key after a failed set_key would be caught by keyed().
  ASSERT_TRUE(cipher.set_key(key.data(), 32));
  // Lengths next to the valid 16 and 32, and two further off.
  for (size_t length : {0, 15, 17, 31, 33, 64}) {
    // Length 0 still gets a one-byte buffer, so set_key receives a real pointer and the length is
    // the sole ground for refusing.
    Bytes other(length == 0 ? 1 : length, 7);
    EXPECT_FALSE(cipher.set_key(other.data(), length)) << length;
    EXPECT_FALSE(cipher.keyed()) << length;
    Numerals x(10, 1);
    EXPECT_FALSE(cipher.encrypt(10, nullptr, 0, x.data(), 10, x.data()));
  }
}

}  // namespace
