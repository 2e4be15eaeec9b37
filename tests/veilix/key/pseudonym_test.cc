// The keyed hash and the pseudonyms made with it: the HMAC against
// libcrypto's one-shot HMAC(), fixed vectors that stored pseudonyms rely
// on, formats, uniformity and the bounds of pseudo ranges.

#include "engine/pseudonym.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "luhn.h"

namespace {

using veilix::Hmac_sha256;
using veilix::Pseudonym_engine;
using veilix::Secret_key;

/* Key bytes 00 01 02 ... 1f. */
Secret_key counting_key() {
  unsigned char bytes[Secret_key::size];
  // The wanted strings in FixedVectorsUnderAFixedKey hold for this byte pattern only, so changing
  // it invalidates them all.
  for (size_t i = 0; i < sizeof bytes; ++i)
    bytes[i] = static_cast<unsigned char>(i);
  return Secret_key(bytes);
}

Secret_key filled_key(unsigned char byte) {
  unsigned char bytes[Secret_key::size];
  std::fill(std::begin(bytes), std::end(bytes), byte);
  return Secret_key(bytes);
}

// The engine writes through a bare pointer, so the helper supplies exactly EMAIL_LENGTH bytes.
// They start as '?', which no email pseudonym contains, so a byte left unwritten shows up in the
// comparison.
std::string email(Pseudonym_engine &e, std::string_view text) {
  std::string out(Pseudonym_engine::EMAIL_LENGTH, '?');
  e.email(text, out.data());
  return out;
}
std::string pan(Pseudonym_engine &e, std::string_view text) {
  std::string out(Pseudonym_engine::PAN_MAX_DIGITS, '?');
  // The argument is evaluated before resize runs, so the engine writes into the full
  // PAN_MAX_DIGITS buffer and the string is then cut to the returned count. A count of 0 gives an
  // empty string.
  out.resize(e.pan(text, out.data()));
  return out;
}
std::string ssn(Pseudonym_engine &e, std::string_view text) {
  std::string out(Pseudonym_engine::SSN_LENGTH, '?');
  e.ssn(text, out.data());
  return out;
}
std::string phone(Pseudonym_engine &e, std::string_view text) {
  std::string out(Pseudonym_engine::US_PHONE_LENGTH, '?');
  e.us_phone(text, out.data());
  return out;
}
std::string text(Pseudonym_engine &e, std::string_view input) {
  // A text pseudonym is as long as its input, so the input's size is the buffer size.
  std::string out(input.size(), '?');
  e.text(input, out.data());
  return out;
}

/* Whether per-category counts fit a uniform distribution: Pearson's
 * statistic below the value that a fair source exceeds with a chance of
 * about one in a million (Wilson-Hilferty). */
bool looks_uniform(const std::vector<long> &counts, std::string *detail) {
  // Needs at least two categories, because k = 0 would divide by zero below. With no counts at all
  // the statistic becomes NaN, the comparison is false and the check fails.
  long total = 0;
  for (long c : counts) total += c;
  const double expected = static_cast<double>(total) / counts.size();
  double chi2 = 0;
  for (long c : counts) chi2 += (c - expected) * (c - expected) / expected;
  const double k = static_cast<double>(counts.size() - 1);
  // The normal quantile for that one-in-a-million chance. For ten digits k is 9, and the limit is
  // 9 * (1 - 0.0247 + 0.7464)^3, about 45.9.
  const double z = 4.75;
  const double limit =
      k * std::pow(1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k)), 3);
  *detail = "chi2 " + std::to_string(chi2) + " limit " + std::to_string(limit);
  return chi2 < limit;
}

TEST(Hmac_sha256, EqualsLibcryptoOneShotHmacForAnySplitOfTheMessage) {
  std::string message;
  // 7 is odd, so 256 bytes in a row all differ before the pattern repeats; a lost or swapped piece
  // therefore changes the message.
  for (int i = 0; i < 300; ++i) message.push_back(static_cast<char>(i * 7));
  for (unsigned char fill : {0x00, 0x5c, 0xff}) {
    Secret_key key = filled_key(fill);
    // One object serves all lengths and splits of a key, so begin() has to discard whatever the
    // previous message left behind.
    Hmac_sha256 mac(key);
    // SHA-256 works on 64-byte blocks and its padding takes at least 9 bytes. 55 is the longest
    // message that still fits one block with padding, 56 needs a second; 119 is the same edge one
    // block later, and 63 to 65 and 128 lie at block boundaries.
    for (size_t length : {0, 1, 31, 55, 56, 63, 64, 65, 119, 128, 300}) {
      unsigned char want[32];
      unsigned int want_size = 0;
      HMAC(EVP_sha256(), key.bytes(), Secret_key::size,
           reinterpret_cast<const unsigned char *>(message.data()), length,
           want, &want_size);
      ASSERT_EQ(want_size, 32u);
      // Each message arrives in three pieces, two by update() and the rest by finish(). Length 128
      // with split 42 gives 21, 21 and 86 bytes. Split 0 makes both updates empty, and split ==
      // length leaves finish() an empty suffix.
      for (size_t split : {size_t{0}, length / 3, length}) {
        std::string_view m(message.data(), length);
        mac.begin();
        mac.update(m.substr(0, split / 2));
        mac.update(m.substr(split / 2, split - split / 2));
        unsigned char got[32];
        mac.finish(m.substr(split), got);
        EXPECT_EQ(std::memcmp(got, want, 32), 0)
            << "fill " << int(fill) << " length " << length << " split "
            << split;
        // The prefix stays for the next suffix.
        mac.finish(m.substr(split), got);
        EXPECT_EQ(std::memcmp(got, want, 32), 0) << "prefix reused";
      }
    }
  }
}

// Pseudonyms already stored rely on these: they never change. They were
// computed with an independent HMAC (Python's hmac module) from the
// derivation that engine/pseudonym.h and docs/veilix.md give.
TEST(Pseudonym_engine, FixedVectorsUnderAFixedKey) {
  Secret_key key = counting_key();
  // All vectors come from this one engine in turn, so they also require that a call leaves nothing
  // behind that alters the next. The spaced card number shares its result with the plain one
  // because only digits count, and the two UTF-8 bytes of the second text come through unchanged.
  Pseudonym_engine e(key);
  struct Case {
    const char *what;
    std::string got, want;
  } cases[] = {
      {"email ''", email(e, ""), "wufhz.lwdvwco@example.com"},
      {"email alice", email(e, "alice@corp.test"), "lrxgw.hikocez@example.com"},
      {"email Bob", email(e, "Bob"), "fusqa.hojtkeu@example.com"},
      {"pan 16", pan(e, "4111111111111111"), "8546295000976597"},
      {"pan spaced", pan(e, "4111 1111 1111 1111"), "8546295000976597"},
      {"pan 12", pan(e, "123456789012"), "583250140857"},
      {"pan 19", pan(e, "1234567890123456789"), "1071875288878258436"},
      {"ssn", ssn(e, "123-45-6789"), "905-19-2331"},
      {"ssn ''", ssn(e, ""), "971-38-0067"},
      {"phone", phone(e, "+1 212 555 0100"), "1-555-431-4242"},
      {"text", text(e, "Hello, World 42!"), "Ijqyq, Ttyxg 11!"},
      {"text utf-8", text(e, "Zo\xc3\xab 7"), "Ob\xc3\xab 4"},
      {"range 1..6", std::to_string(e.range(0, 1, 6)), "5"},
      {"range +-1000", std::to_string(e.range(42, -1000, 1000)), "-495"},
      {"range full", std::to_string(e.range(-1, INT64_MIN, INT64_MAX)),
       "972128127140813826"},
      {"range full - 1", std::to_string(e.range(7, INT64_MIN, INT64_MAX - 1)),
       "-8964452204547020454"},
      {"range 5..5", std::to_string(e.range(5, 5, 5)), "5"},
      {"index Ada", std::to_string(e.index("Ada", 3)), "2"},
      {"index Zed", std::to_string(e.index("Zed", 3)), "0"},
      {"index x", std::to_string(e.index("x", 1000)), "590"},
  };
  // Every got value was computed while the array was built. EXPECT rather than ASSERT lets one run
  // list all vectors that changed.
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  Secret_key other_key = filled_key(0xff);
  Pseudonym_engine other(other_key);
  EXPECT_EQ(email(other, "alice@corp.test"), "hpcbc.lxljqii@example.com");
}

TEST(Pseudonym_engine, AnotherKeyGivesOtherPseudonyms) {
  Secret_key key = counting_key(), other_key = filled_key(0x01);
  Pseudonym_engine a(key), b(other_key);
  int same = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string input = "customer-" + std::to_string(i);
    // Each comparison adds 0 or 1 and covers the whole string, so shared parts such as
    // "@example.com" don't count as a match. The eight letters of "customer" keep a chance match
    // of the text pseudonyms out of reach; a lone digit would agree one time in ten.
    same += email(a, input) == email(b, input);
    same += ssn(a, input) == ssn(b, input);
    same += text(a, input) == text(b, input);
  }
  // Two unrelated streams agree on a whole 11-byte SSN about once in 7e6.
  EXPECT_EQ(same, 0);
}

TEST(Pseudonym_engine, OutputsHaveTheFormatsOfTheRandomFunctions) {
  Secret_key key = counting_key();
  Pseudonym_engine e(key);
  const std::regex email_form("[a-z]{5}\\.[a-z]{7}@example\\.com");
  const std::regex ssn_form("9[0-9]{2}-([0-6][0-9])-[0-9]{4}");
  const std::regex phone_form("1-555-[0-9]{3}-[0-9]{4}");
  for (int i = 0; i < 2000; ++i) {
    const std::string input = std::to_string(i * 7919);
    ASSERT_TRUE(std::regex_match(email(e, input), email_form)) << input;
    ASSERT_TRUE(std::regex_match(ssn(e, input), ssn_form)) << input;
    ASSERT_TRUE(std::regex_match(phone(e, input), phone_form)) << input;
    // The 19 zeros guarantee enough characters for the longest cut, and the lengths cycle through
    // 12 to 19. For i = 3 the input 23757 becomes 15 digits, ten zeros and then 23757. Leading
    // zeros in the input must still give a first digit of 1 to 9.
    const std::string padded = std::string(19, '0') + input;
    const std::string digits = padded.substr(padded.size() - (12 + i % 8));
    const std::string p = pan(e, digits);
    ASSERT_EQ(p.size(), digits.size()) << digits;
    ASSERT_TRUE(p[0] >= '1' && p[0] <= '9') << p;
    ASSERT_TRUE(luhn_valid(p)) << p;
  }
  // Only the digits of a card number count, 12 to 19 of them.
  struct Pan_case {
    const char *text;
    // The wanted output length, where 0 means that no pseudonym is made. 11 and 20 digits lie just
    // outside the accepted lengths, and a number that is too long is refused rather than cut.
    // Separators are dropped: the 14 characters of "1234-5678-9012" give 12 digits.
    size_t digits;
  } pans[] = {{"", 0},
              {"12345678901", 0},
              {"12345678901234567890", 0},
              {"1234-5678-9012", 12},
              {"card 1234567890123456789 end", 19}};
  for (const Pan_case &c : pans)
    EXPECT_EQ(pan(e, c.text).size(), c.digits) << c.text;

  // pseudo_text keeps every byte's class and every other byte.
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::string t = text(e, all_bytes);
  ASSERT_EQ(t.size(), all_bytes.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // The character functions are undefined for negative values, which a plain char may hold,
    // hence the casts. The test for in < 128 keeps a locale from counting high bytes as letters;
    // those must come back unchanged.
    const unsigned char in = static_cast<unsigned char>(all_bytes[i]);
    const unsigned char out = static_cast<unsigned char>(t[i]);
    if (std::islower(in) && in < 128)
      EXPECT_TRUE(out >= 'a' && out <= 'z') << i;
    else if (std::isupper(in) && in < 128)
      EXPECT_TRUE(out >= 'A' && out <= 'Z') << i;
    else if (in >= '0' && in <= '9')
      EXPECT_TRUE(out >= '0' && out <= '9') << i;
    else
      EXPECT_EQ(out, in) << i;
  }
}

TEST(Pseudonym_engine, EveryPositionIsUniformOverManyInputs) {
  Secret_key key = counting_key();
  Pseudonym_engine e(key);
  // Enough inputs to expose a modulo bias. One byte taken modulo 26 would give 22 letters 10
  // chances in 256 and the other four only 9, which adds about 134 to the statistic, against a
  // limit of about 74.
  const int inputs = 100000;
  std::vector<std::vector<long>> letters(12, std::vector<long>(26));
  std::vector<std::vector<long>> digits(7, std::vector<long>(10));
  std::vector<long> area(100), group(70), serial(10000), first(9), index(7);
  std::vector<std::vector<long>> text_letters(4, std::vector<long>(26));
  for (int i = 0; i < inputs; ++i) {
    const std::string input = "row " + std::to_string(i);
    const std::string m = email(e, input);
    // Skips the dot at index 5: positions 0 to 4 are read in place, and 5 to 11 from indexes 6 to
    // 12.
    for (int p = 0; p < 12; ++p) ++letters[p][m[p < 5 ? p : p + 1] - 'a'];
    const std::string ph = phone(e, input);
    // The free digits of "1-555-431-4242" sit at indexes 6 to 8 and 10 to 13; the shift by one
    // steps over the last dash.
    for (int p = 0; p < 7; ++p) ++digits[p][ph[p < 3 ? 6 + p : 7 + p] - '0'];
    const std::string s = ssn(e, input);
    // "905-19-2331" counts as area 5, group 19 and serial 2331. The vectors are indexed unchecked,
    // so this relies on the format the previous test asserts, with groups no higher than 69.
    ++area[std::stoi(s.substr(0, 3)) - 900];
    ++group[std::stoi(s.substr(4, 2))];
    ++serial[std::stoi(s.substr(7, 4))];
    // The input always has 17 digits, since 1000000 + i stays at seven. A length outside 12 to 19
    // would give an empty string and an index below zero.
    ++first[pan(e, "4000000000" + std::to_string(1000000 + i))[0] - '1'];
    ++index[e.index(input, 7)];
    // The letters of "Ab-row " are the same for every input and only the number after them varies.
    // An even spread at these positions thus requires that later bytes influence the earlier
    // letters. Indexes 4 and 5 are the "o" and "w" of "row".
    const std::string t = text(e, "Ab-" + input);
    ++text_letters[0][t[0] - 'A'];
    ++text_letters[1][t[1] - 'a'];
    ++text_letters[2][t[4] - 'a'];
    ++text_letters[3][t[5] - 'a'];
  }
  // Each call overwrites this, and the message is streamed only after the condition has been
  // evaluated, so it shows the figures of the check that failed.
  std::string detail;
  for (int p = 0; p < 12; ++p)
    EXPECT_TRUE(looks_uniform(letters[p], &detail))
        << "email " << p << ": " << detail;
  for (int p = 0; p < 7; ++p)
    EXPECT_TRUE(looks_uniform(digits[p], &detail))
        << "phone " << p << ": " << detail;
  for (int p = 0; p < 4; ++p)
    EXPECT_TRUE(looks_uniform(text_letters[p], &detail))
        << "text " << p << ": " << detail;
  EXPECT_TRUE(looks_uniform(area, &detail)) << "area: " << detail;
  EXPECT_TRUE(looks_uniform(group, &detail)) << "group: " << detail;
  EXPECT_TRUE(looks_uniform(serial, &detail)) << "serial: " << detail;
  EXPECT_TRUE(looks_uniform(first, &detail)) << "pan first digit: " << detail;
  EXPECT_TRUE(looks_uniform(index, &detail)) << "dictionary index: " << detail;
}

// Draws 1000 values from each range, covering a single value, both ends of int64_t, and 256
// against 257 values, where one byte stops being enough.
TEST(Pseudonym_engine, RangesHoldTheirBoundsUpToTheFull64BitRange) {
  Secret_key key = counting_key();
  Pseudonym_engine e(key);
  struct Range {
    int64_t low, high;
  } ranges[] = {{5, 5},
                {-3, 3},
                {INT64_MAX - 1, INT64_MAX},
                {INT64_MIN, INT64_MIN + 2},
                {0, 255},
                {0, 256},
                {INT64_MIN, INT64_MAX - 1},
                {INT64_MIN, INT64_MAX}};
  for (const Range &r : ranges) {
    std::set<int64_t> seen;
    bool negative = false, positive = false;
    for (int64_t v = -500; v < 500; ++v) {
      const int64_t got = e.range(v, r.low, r.high);
      ASSERT_TRUE(got >= r.low && got <= r.high)
          << got << " outside " << r.low << ".." << r.high;
      seen.insert(got);
      negative |= got < 0;
      positive |= got > 0;
    }
    // Unsigned arithmetic, because high - low overflows int64_t for the widest ranges. -3..3 gives
    // 6 and the full range gives 2^64 - 1, for which span + 1 would wrap to 0; the sum is
    // therefore formed only for small spans.
    const uint64_t span = static_cast<uint64_t>(r.high) - r.low;
    if (span < 8) {
      // At most eight values are possible here, so 1000 draws should hit every one, both bounds
      // included.
      EXPECT_EQ(seen.size(), span + 1) << r.low << ".." << r.high;
    }
    if (r.low == INT64_MIN && r.high >= INT64_MAX - 1) {
      // Among about 2^64 values a repeat within 1000 draws has a chance near 3 in 10^14, so all
      // must differ. Requiring both signs shows that the results aren't confined to one half.
      EXPECT_TRUE(negative && positive && seen.size() == 1000u)
          << "the full range is used";
    }
  }
  std::vector<long> counts(1000);
  // About 200 draws per value. The low bound is 0, so the result serves directly as the index.
  for (int64_t v = 0; v < 200000; ++v) ++counts[e.range(v, 0, 999)];
  std::string detail;
  EXPECT_TRUE(looks_uniform(counts, &detail)) << detail;
}

}  // namespace
