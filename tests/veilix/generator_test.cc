/*
 * Checks random-value generators built from tokens, and the global catalogue that holds the
 * ready-made ones. A generator runs its tokens over a context that carries the input, the output
 * and a failure flag, and the helper run wraps one such pass for text. The first tests compare
 * results and engine state exactly, using ranges with one possible value or a copied engine to
 * make randomness predictable. The catalogue tests share one global object, so it must be built
 * before its formats are looked up and is cleared after each test.
 */
#include "engine/generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalogue.h"
#include "engine/tokens.h"

namespace veilix {
namespace {

/* A token that fails softly, as a missing dictionary does. */
class Failing_token final : public IToken<std::string> {
 public:
  // Failure is reported through the context's flag and not by an exception, so the generator has
  // to look at the flag after the token returns.
  void generate(Random_engine &, Token_context<std::string> &c) const override {
    c.failed = true;
  }
};

// Runs the generator once with a fresh context, so a failure flag from an earlier run cannot carry
// over. The input stays null unless the caller gives one, as the SSN mask test does.
std::string run(Generator<std::string> &generator,
                const std::string *input = nullptr, bool *failed = nullptr) {
  // Starting from a non-empty text proves that a run replaces the output: a generator without
  // tokens must give "" and not "stale".
  std::string out = "stale";
  Token_context<std::string> context;
  context.input = input;
  context.output = &out;
  generator.run(context);
  if (failed != nullptr) *failed = context.failed;
  return out;
}

TEST(Generator, ConcatenatesPiecesAndAFailedPieceEmptiesTheResult) {
  Generator<std::string> generator;
  EXPECT_EQ(run(generator), "");
  generator.add_token(std::make_unique<Literal_token>("ab"));
  // A range from '7' to '7' has one possible character, so this random token gives "77" on every
  // run.
  generator.add_token(std::make_unique<Char_range_token>('7', '7', 2));
  EXPECT_EQ(run(generator), "ab77");

  generator.add_token(std::make_unique<Failing_token>());
  // This literal stands after the failing token. The expected "" shows that neither the "ab77"
  // already made nor this later piece survives a failure.
  generator.add_token(std::make_unique<Literal_token>("never"));
  bool failed = false;
  EXPECT_EQ(run(generator, nullptr, &failed), "");
  EXPECT_TRUE(failed);

  // Replacing drops all four tokens at once, the failing one included, so the next run succeeds
  // again.
  generator.replace_tokens(std::make_unique<Literal_token>("only"));
  EXPECT_EQ(generator.token_count(), 1u);
  EXPECT_EQ(run(generator), "only");
}

TEST(Generator, AOneTokenGeneratorFailsAndDrawsAsALongerOneDoes) {
  Generator<std::string> failing;
  failing.add_token(std::make_unique<Failing_token>());
  bool failed = false;
  EXPECT_EQ(run(failing, nullptr, &failed), "");
  EXPECT_TRUE(failed);

  // The range's direct form, as a token row calls it, draws from the
  // generator's own engine exactly as run does.
  Generator<Int_vector> generator;
  // The range holds 1000 - (-7) + 1 = 1008 values, which is the bound given to draw_one below.
  const Int_range_token range(-7, 1000, 1);
  generator.add_token(std::make_unique<Int_range_token>(range));
  // This is a copy, so drawing from it leaves the generator's engine alone. Both start in the same
  // state and stay in step as long as each row takes exactly one draw.
  Random_engine expected = generator.engine();
  Int_vector out;
  Token_context<Int_vector> context;
  context.output = &out;
  for (int row = 0; row < 100; ++row) {
    // draw_one(1008) gives 0 to 1007, so a draw of 0 becomes -7 and a draw of 1007 becomes 1000.
    const int64_t want = -7 + static_cast<int64_t>(expected.draw_one(1008));
    // Even rows use the token's direct form and odd rows the generator. Since both advance the
    // same engine, an extra or missing draw in either form would upset the rows that follow.
    if (row % 2 == 0)
      range.write_piece(engine_ref(generator.engine()), {}, out, 0);
    else
      generator.run(context);
    ASSERT_EQ(out, (Int_vector{want})) << "row " << row;
  }
}

TEST(Generator, ReplacingTokensKeepsTheEngineRunning) {
  Generator<Int_vector> generator;
  generator.add_token(std::make_unique<Int_range_token>(0, 1000000, 1));
  const uint64_t before = generator.engine().s0();
  Int_vector out;
  Token_context<Int_vector> context;
  context.output = &out;
  generator.run(context);
  generator.replace_tokens(std::make_unique<Int_range_token>(5, 5, 1));
  // The first run moved the engine on, and replacing the tokens must not put it back to its
  // starting state.
  EXPECT_NE(generator.engine().s0(), before);
  const uint64_t advanced = generator.engine().s0();
  generator.run(context);
  EXPECT_EQ(out, (Int_vector{5}));
  // A range of 5 to 5 leaves nothing to choose, so the run takes no draw and the state stays as it
  // was.
  EXPECT_EQ(generator.engine().s0(), advanced);
}

class Catalogue : public ::testing::Test {
 protected:
  // The catalogue outlives each test, so without this the sizes checked in one test would depend
  // on which test ran before it.
  void TearDown() override { generator_catalogue.clear(); }
};

TEST_F(Catalogue, BuildingTwiceHoldsFourGeneratorsWithFourTokensUnderKeyZero) {
  generator_catalogue.build();
  generator_catalogue.clear();
  EXPECT_EQ(generator_catalogue.size(), 0u);
  generator_catalogue.build();
  // Building over a full catalogue must neither add generators nor append a second set of tokens
  // to the existing ones.
  generator_catalogue.build();
  EXPECT_EQ(generator_catalogue.size(), 4u);
  EXPECT_EQ(generator_catalogue.lookup(Builtin_generator::EMAIL)->token_count(),
            4u);
  EXPECT_EQ(generator_catalogue.lookup(Builtin_generator::SSN)->token_count(),
            1u);
  EXPECT_EQ(
      generator_catalogue.lookup(Builtin_generator::US_PHONE)->token_count(),
      4u);
  EXPECT_EQ(
      generator_catalogue.lookup(Builtin_generator::SSN_MASK)->token_count(),
      1u);
}

TEST_F(Catalogue, GeneratorsProduceTheirFormats) {
  generator_catalogue.build();
  // The length is fixed: 5 letters, a dot, 7 letters and the 12 characters of the domain make 25.
  const std::regex email("[a-z]{5}\\.[a-z]{7}@example\\.com");
  const std::regex ssn("9[0-9]{2}-[0-6][0-9]-[0-9]{4}");
  const std::regex phone("1-555-[0-9]{3}-[0-9]{4}");
  auto e = generator_catalogue.lookup(Builtin_generator::EMAIL);
  auto s = generator_catalogue.lookup(Builtin_generator::SSN);
  auto p = generator_catalogue.lookup(Builtin_generator::US_PHONE);
  auto m = generator_catalogue.lookup(Builtin_generator::SSN_MASK);
  for (int i = 0; i < 200; ++i) {
    const std::string address = run(*e);
    EXPECT_EQ(address.size(), 25u);
    EXPECT_TRUE(std::regex_match(address, email)) << address;
    EXPECT_TRUE(std::regex_match(run(*s), ssn));
    EXPECT_TRUE(std::regex_match(run(*p), phone));
  }
  const std::string number = "123-45-6789";
  // The mask reads its text through the context's input and keeps the last four digits.
  EXPECT_EQ(run(*m, &number), "XXX-XX-6789");
}

TEST_F(Catalogue, AHeldGeneratorOutlivesAClearAndAMissingKeyGetsAnEmptyOne) {
  generator_catalogue.build();
  auto held = generator_catalogue.lookup(Builtin_generator::US_PHONE);
  generator_catalogue.clear();
  // The held pointer keeps its generator and tokens alive after the clear. A phone number such as
  // 1-555-123-4567 has 14 characters.
  EXPECT_EQ(run(*held).size(), 14u);
  auto fresh = generator_catalogue.lookup(Builtin_generator::US_PHONE);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->token_count(), 0u);
  // Looking up the missing key stored an empty generator under it, so the size goes from 0 to 1.
  EXPECT_EQ(generator_catalogue.size(), 1u);
}

/* Several threads run the same shared generators at once (run under
 * ThreadSanitizer to show the absence of races). Each thread's engine is
 * seeded on its own, so the threads' values differ. */
TEST_F(Catalogue, SharedGeneratorsRunOnManyThreadsAtOnce) {
  generator_catalogue.build();
  constexpr int THREADS = 6;
  constexpr int ROWS = 3000;
  std::vector<std::vector<std::string>> phones(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The index is captured by value because the loop changes it. Each thread appends only to its
    // own inner vector, and the outer one already has its full size, so the threads share no
    // element.
    threads.emplace_back([t, &phones] {
      auto phone = generator_catalogue.lookup(Builtin_generator::US_PHONE);
      auto ssn = generator_catalogue.lookup(Builtin_generator::SSN);
      auto email = generator_catalogue.lookup(Builtin_generator::EMAIL);
      for (int i = 0; i < ROWS; ++i) {
        phones[t].push_back(run(*phone));
        run(*ssn);
        run(*email);
      }
    });
  }
  // The results may be read only after all threads have been joined.
  for (auto &thread : threads) thread.join();
  std::set<std::string> first_values;
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(phones[t].size(), static_cast<size_t>(ROWS));
    std::string prefix;
    // Four phone numbers carry 28 random digits, so two separately seeded threads are most
    // unlikely to agree on them by chance.
    for (int i = 0; i < 4; ++i) prefix += phones[t][i];
    first_values.insert(prefix);
  }
  EXPECT_EQ(first_values.size(), static_cast<size_t>(THREADS));
}

}  // namespace
}  // namespace veilix
