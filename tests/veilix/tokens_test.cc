/*
 * Checks the tokens that produce pieces of text or integers: character and integer ranges, card
 * and social security numbers, the social security mask and cropping. Two run() overloads wrap a
 * token and an engine in a Token_context and return what generate() wrote. The engines start from
 * fixed state pairs, so the same draws come on every run. Where the draws themselves matter, a
 * test compares them with a twin engine or looks at the state afterwards. Bad bounds, lengths and
 * inputs are expected as exceptions.
 */
#include "engine/tokens.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "luhn.h"

namespace veilix {
namespace {

// Without an input the context holds a null pointer, which the tests use to see how tokens that
// read a text refuse it. Exceptions pass through to the caller, so EXPECT_THROW can wrap the call.
std::string run(const IToken<std::string> &token, Random_engine &engine,
                const std::string *input = nullptr) {
  std::string out;
  Token_context<std::string> context;
  context.input = input;
  context.output = &out;
  token.generate(engine, context);
  EXPECT_FALSE(context.failed);
  return out;
}

Int_vector run(const Int_range_token &token, Random_engine &engine) {
  Int_vector out;
  Token_context<Int_vector> context;
  context.output = &out;
  token.generate(engine, context);
  return out;
}

TEST(Range_token, CharacterRangeYieldsEveryValueOfItsRangeAndNothingElse) {
  struct Case {
    char low, high;
    uint64_t count;
  };
  for (const Case c :
       {Case{'a', 'z', 5}, Case{'0', '9', 3}, Case{'q', 'q', 4}}) {
    Random_engine engine(7, 9);
    const Char_range_token token(c.low, c.high, c.count);
    std::set<char> seen;
    for (int row = 0; row < 2000; ++row) {
      const std::string piece = run(token, engine);
      ASSERT_EQ(piece.size(), c.count);
      for (char ch : piece) {
        ASSERT_GE(ch, c.low);
        ASSERT_LE(ch, c.high);
        seen.insert(ch);
      }
    }
    // Counting distinct characters shows that both ends are reached: 26 for a..z, 10 for 0..9 and
    // 1 for q..q.
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.high - c.low + 1)) << c.low;
  }
}

TEST(Range_token, IntegerRangeHoldsItsBoundsAndASingleValueDoesNotDraw) {
  Random_engine engine(3, 4);
  std::set<int64_t> seen;
  const Int_range_token small(-5, 5, 1);
  for (int i = 0; i < 2000; ++i) {
    const Int_vector v = run(small, engine);
    ASSERT_EQ(v.size(), 1u);
    ASSERT_GE(v[0], -5);
    ASSERT_LE(v[0], 5);
    seen.insert(v[0]);
  }
  EXPECT_EQ(seen.size(), 11u);

  // A range of one value must leave the engine's state at 3 and 4, so it does not shift the draws
  // of whatever uses the engine next.
  Random_engine still(3, 4);
  const Int_range_token single(42, 42, 3);
  EXPECT_EQ(run(single, still), (Int_vector{42, 42, 42}));
  EXPECT_EQ(still.s0(), 3u);
  EXPECT_EQ(still.s1(), 4u);
}

TEST(Range_token, FullSignedRangeDrawsModuloTwoToThe64MinusOne) {
  const Int_range_token full(INT64_MIN, INT64_MAX, 1);
  Random_engine engine(0xdeadbeef, 0xfeedface);
  Random_engine twin(0xdeadbeef, 0xfeedface);
  bool negative = false, positive = false;
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = run(full, engine)[0];
    // The number of values, 2^64, does not fit in 64 bits, so the draw is taken modulo 2^64 - 1.
    // The largest offset is then 2^64 - 2, and INT64_MAX itself does not come up. Adding in
    // unsigned arithmetic wraps as intended: 2^63 + 5 on top of INT64_MIN gives 5.
    EXPECT_EQ(static_cast<uint64_t>(v),
              static_cast<uint64_t>(INT64_MIN) + twin.next() % UINT64_MAX);
    negative |= v < 0;
    positive |= v > 0;
  }
  EXPECT_TRUE(negative && positive);
}

TEST(Range_token, RefusesBoundsOutOfOrder) {
  EXPECT_THROW(Char_range_token('z', 'a', 1), std::invalid_argument);
  EXPECT_THROW(Int_range_token(2, 1, 1), std::invalid_argument);
}

TEST(Special_token, CardNumbersPassLuhnWithTheirLengthAndNoLeadingZero) {
  Random_engine engine(5, 6);
  for (int64_t length : {-1LL, 0LL, 2LL, 12LL, 16LL, 19LL}) {
    const Special_token token(PAN, length);
    // Lengths below 1 stand for the default of 16 digits. Length 2 leaves one free digit and the
    // check digit, as in 18, where 1 doubled plus 8 makes 10.
    const size_t want = length >= 1 ? static_cast<size_t>(length) : 16;
    for (int i = 0; i < 500; ++i) {
      const std::string pan = run(token, engine);
      ASSERT_EQ(pan.size(), want) << length;
      ASSERT_TRUE(pan.find_first_not_of("0123456789") == std::string::npos);
      ASSERT_NE(pan[0], '0') << pan;
      ASSERT_TRUE(luhn_valid(pan)) << pan;
    }
  }
  // Length 1 is not replaced by the default but refused, as a lone check digit would have to be 0,
  // which the rule on the first digit forbids.
  EXPECT_THROW(run(Special_token(PAN, 1), engine), std::out_of_range);
}

TEST(Special_token, SocialSecurityNumbersStayInTheirRanges) {
  Random_engine engine(8, 1);
  std::set<int> areas, groups;
  for (int i = 0; i < 20000; ++i) {
    const std::string ssn = run(Special_token(SSN), engine);
    ASSERT_EQ(ssn.size(), 11u);
    ASSERT_EQ(ssn[3], '-');
    ASSERT_EQ(ssn[6], '-');
    const int area = std::stoi(ssn.substr(0, 3));
    const int group = std::stoi(ssn.substr(4, 2));
    // Three characters cannot exceed 999, so the lower bound is enough to hold the area to
    // 900..999.
    ASSERT_GE(area, 900);
    ASSERT_LE(group, 69);
    areas.insert(area);
    groups.insert(group);
  }
  // 20000 rows give each area about 200 hits and each group about 285, so every value of both
  // ranges should turn up.
  EXPECT_EQ(areas.size(), 100u);
  EXPECT_EQ(groups.size(), 70u);
}

TEST(Special_token, SocialSecurityMaskKeepsTheBytesFromPositionSeven) {
  struct Case {
    const char *input;
    const char *want;
  };
  const Case cases[] = {
      {"123-45-6789", "XXX-XX-6789"},
      {"12345678901", "XXX-XX-8901"},
      {"123-45-67", "XXX-XX-67"},
      {"1234567", "XXX-XX-"},
  };
  Random_engine engine(1, 2);
  for (const Case &c : cases) {
    const std::string input = c.input;
    EXPECT_EQ(run(Special_token(SSN_MASK), engine, &input), c.want) << c.input;
    // mask_ssn's rows write the piece over their result buffer; whatever
    // the buffer held before (a previous row's mask, a longer or a shorter
    // text), the result is the token's.
    for (const char *before : {"", "XXX-XX-0000", "a much longer leftover"}) {
      std::string out = before;
      // The result must have exactly the token's length: 1234567 over the long leftover has to end
      // after the seven bytes of XXX-XX-.
      Special_token(SSN_MASK).write_piece(engine_ref(engine), c.input, out, 0);
      EXPECT_EQ(out, c.want) << c.input << " over '" << before << "'";
    }
  }
  // Seven bytes are the least that the mask accepts, leaving nothing after the prefix; six are
  // refused on both paths, through generate() and through write_piece().
  const std::string six = "123-45";
  EXPECT_THROW(run(Special_token(SSN_MASK), engine, &six), std::out_of_range);
  std::string out;
  EXPECT_THROW(
      Special_token(SSN_MASK).write_piece(engine_ref(engine), six, out, 0),
      std::out_of_range);
  EXPECT_THROW(run(Special_token(SSN_MASK), engine), std::out_of_range);
  // A kind outside the known ones yields an empty piece and no exception.
  EXPECT_EQ(run(Special_token(static_cast<Special_kind>(9)), engine), "");
}

TEST(Crop_token, MasksInnerAndOuterPartsByteWise) {
  struct Case {
    bool inner;
    uint64_t m1, m2;
    char mask;
    const char *input;
    const char *want;
  };
  // Inner masks what lies between the margins, outer masks the margins themselves. With 6 and 4 on
  // 16 digits, inner masks 16 - 10 = 6 bytes. Once the margins together reach the length, inner
  // changes nothing and outer masks everything, without writing past the text.
  const Case cases[] = {
      {true, 1, 2, 'X', "abcdef", "aXXXef"},
      {false, 1, 2, 'X', "abcdef", "XbcdXX"},
      {true, 1, 2, '*', "abcdef", "a***ef"},
      {true, 2, 1, 'X', "abc", "abc"},
      {false, 2, 1, 'X', "abc", "XXX"},
      {true, 0, 0, 'X', "abcdef", "XXXXXX"},
      {false, 0, 0, 'X', "abcdef", "abcdef"},
      {true, 0, 4, 'X', "4111111111111111", "XXXXXXXXXXXX1111"},
      {true, 6, 4, 'X', "4111111111111111", "411111XXXXXX1111"},
      {true, 6, 4, 'X', "0123456789", "0123456789"},
      {true, 100, 100, 'X', "short", "short"},
      {false, 100, 100, '#', "short", "#####"},
      // "a\xc3\xa9b": the two bytes of the accented letter become two masks.
      {true, 1, 1, 'X', "a\xc3\xa9z", "aXXz"},
      {true, 1, 1, 'X', "", ""},
  };
  Random_engine engine(1, 1);
  for (const Case &c : cases) {
    const std::string input = c.input;
    EXPECT_EQ(run(Crop_token(c.inner, c.m1, c.m2, c.mask), engine, &input),
              c.want)
        << c.input << " inner=" << c.inner << " " << c.m1 << "," << c.m2;
  }
  // A missing input is an error, unlike the empty text above, which comes back empty.
  EXPECT_THROW(run(Crop_token(true, 1, 1, 'X'), engine), std::invalid_argument);
}

}  // namespace
}  // namespace veilix
