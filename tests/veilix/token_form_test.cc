#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tokens.h"
#include "frame.h"

namespace veilix {
namespace {

std::optional<std::string> crop_row(udf_init &initid, bool inner,
                                    uint64_t margin1, uint64_t margin2,
                                    char mask, std::string_view text) {
  bind_token<Crop_token>(&initid, inner, margin1, margin2, mask);
  unsigned long length = 0;
  unsigned char is_null = 0;
  char *bytes = run_token<Crop_token>(&initid, text, &length, &is_null);
  if (bytes == nullptr) return std::nullopt;
  return std::string(bytes, length);
}

/* Each row runs the token of its own arguments, whichever of them changed
 * since the row before, on a result buffer that still holds the last
 * row's bytes; the call keeps one state throughout. */
TEST(Token_form, EachRowRunsTheTokenOfItsOwnArguments) {
  struct Row {
    bool inner;
    uint64_t margin1, margin2;
    char mask;
    const char *text;
    const char *want;
  };
  const Row rows[] = {
      {true, 1, 2, 'X', "abcdef", "aXXXef"},
      {true, 1, 2, 'X', "uvwxyz", "uXXXyz"},   // the same token
      {true, 1, 2, '*', "abcdef", "a***ef"},   // another mask
      {true, 2, 2, '*', "abcdef", "ab**ef"},   // another first margin
      {true, 2, 0, '*', "abcdef", "ab****"},   // another second margin
      {false, 2, 0, '*', "abcdef", "**cdef"},  // the other mode
      {false, 2, 0, '*', "abc", "**c"},        // shorter than the last
      {true, 1, 1, 'X', "a", "a"},
  };
  udf_init initid{};
  const Token_call_state<Crop_token> *first = nullptr;
  for (const Row &r : rows) {
    EXPECT_EQ(crop_row(initid, r.inner, r.margin1, r.margin2, r.mask, r.text),
              r.want)
        << r.text << (r.inner ? " inner " : " outer ") << r.margin1 << ","
        << r.margin2 << " '" << r.mask << "'";
    const Token_call_state<Crop_token> *state =
        token_call_state<Crop_token>(&initid);
    ASSERT_NE(state, nullptr);
    // A masking token never draws, so the call has no engine.
    EXPECT_EQ(state->generator, nullptr) << r.text;
    if (first == nullptr) first = state;
    EXPECT_EQ(state, first) << r.text;
  }
  release_call_state(&initid);
  EXPECT_EQ(initid.ptr, nullptr);
}

/* A row with new bounds draws on from the engine the call was seeded with,
 * and a range of one value leaves it where it is. */
TEST(Token_form, NewBoundsDrawOnFromTheCallsEngine) {
  udf_init initid{};
  bind_token<Int_range_token>(&initid, 0, 999, 1);
  ASSERT_NE(token_call_state<Int_range_token>(&initid), nullptr);
  ASSERT_TRUE(token_call_state<Int_range_token>(&initid)->owns_generator);
  Random_engine expected =
      token_call_state<Int_range_token>(&initid)->generator->engine();
  struct Bounds {
    int64_t low, high;
  };
  const Bounds rows[] = {{0, 999}, {0, 999}, {-5, 5},
                         {7, 7},   {-5, 5},  {INT64_MIN, INT64_MAX},
                         {0, 999}};
  for (const Bounds &r : rows) {
    bind_token<Int_range_token>(&initid, r.low, r.high, 1);
    const uint64_t span =
        static_cast<uint64_t>(r.high) - static_cast<uint64_t>(r.low);
    const uint64_t n = span == UINT64_MAX ? span : span + 1;
    const int64_t want = static_cast<int64_t>(static_cast<uint64_t>(r.low) +
                                              expected.draw_one(n));
    unsigned char error = 0;
    EXPECT_EQ(run_int_token<Int_range_token>(&initid, &error), want)
        << r.low << ".." << r.high;
    EXPECT_EQ(error, 0);
  }
  release_call_state(&initid);
}

}  // namespace
}  // namespace veilix
