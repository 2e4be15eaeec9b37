// Drawing and blocklist replacement by the dictionary token, run the way a
// generator runs it.

#include "engine/dictionary/dictionary_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/dictionary/registry.h"
#include "fake_lock_service.h"
#include "temp_dir.h"

namespace {

using veilix::dictionary_registry;
using veilix::Dictionary_token;
using veilix::Random_engine;

struct Outcome {
  bool failed;
  std::string output;
};

// Each call gets a fresh context, so no failed flag carries over. The context borrows both
// strings: `input`, which may be null, stays the caller's, and `output` is copied into the
// returned Outcome.
Outcome run(const Dictionary_token &token, const std::string *input,
            Random_engine &engine) {
  std::string output;
  veilix::Token_context<std::string> context;
  context.input = input;
  context.output = &output;
  token.generate(engine, context);
  return {context.failed, output};
}

class DictionaryTokenTest : public ::testing::Test {
 protected:
  // load_dictionary returns true on failure, hence ASSERT_FALSE. It also refuses a name already
  // registered, so each test relies on the previous TearDown having freed both names.
  void SetUp() override {
    ASSERT_FALSE(dictionary_registry.load_dictionary(
        dir_.write("block", "Bad Name\nworse\n"), "tok-block"));
    ASSERT_FALSE(dictionary_registry.load_dictionary(
        dir_.write("repl", "r1\nr2\nr3\n"), "tok-repl"));
  }
  // GoogleTest calls this even after a fatal failure in SetUp; erasing a name that was not loaded
  // does nothing. Changing the map needs the write hold.
  void TearDown() override {
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::WRITE);
    dictionary_registry.dictionaries.erase("tok-block");
    dictionary_registry.dictionaries.erase("tok-repl");
  }
  Temp_dir dir_;
  Random_engine engine_{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
  const std::set<std::string> replacements_{"r1", "r2", "r3"};
};

TEST_F(DictionaryTokenTest, PlainModeDrawsEveryTermAndIgnoresTheInput) {
  Dictionary_token token("tok-repl");
  std::string input = "ignored";
  std::set<std::string> seen;
  // Odd rounds pass an input, even ones null; echoing the input would fail the membership check.
  // With 200 fair draws from three terms, the chance of missing one is about 3 * (2/3)^200,
  // practically zero.
  for (int i = 0; i < 200; ++i) {
    Outcome got = run(token, i % 2 ? &input : nullptr, engine_);
    ASSERT_FALSE(got.failed);
    ASSERT_TRUE(replacements_.count(got.output)) << got.output;
    seen.insert(got.output);
  }
  EXPECT_EQ(seen, replacements_);
}

TEST_F(DictionaryTokenTest, PlainModeFailsForAnUnknownName) {
  for (const char *name : {"tok-missing", "TOK-REPL", "tok-repl ", ""}) {
    Outcome got = run(Dictionary_token(name), nullptr, engine_);
    EXPECT_TRUE(got.failed) << "[" << name << "]";
    EXPECT_EQ(got.output, "") << "[" << name << "]";
  }
}

// The blocklist must exist even for a term it would not hold. The replacement dictionary matters
// only for a listed term, so "Good Name" passes with tok-missing as replacement while "Bad Name"
// fails. The near-miss terms use tok-missing too, so that a loose match would show as a failure.
TEST_F(DictionaryTokenTest, BlocklistModeCases) {
  enum Want { PASS_THROUGH, REPLACED, FAILS };
  struct Case {
    const char *term, *blocklist, *replacement;
    Want want;
  } cases[] = {
      {"Good Name", "tok-block", "tok-repl", PASS_THROUGH},
      {"Good Name", "tok-block", "tok-missing", PASS_THROUGH},
      {"Bad Name", "tok-block", "tok-repl", REPLACED},
      {"worse", "tok-block", "tok-repl", REPLACED},
      {"Bad Name", "tok-block", "tok-missing", FAILS},
      {"Good Name", "tok-missing", "tok-repl", FAILS},
      {"Bad Name", "tok-missing", "tok-repl", FAILS},
      // Byte-exact membership: case and blanks count.
      {"bad name", "tok-block", "tok-missing", PASS_THROUGH},
      {"Bad Name ", "tok-block", "tok-missing", PASS_THROUGH},
      {" worse", "tok-block", "tok-missing", PASS_THROUGH},
      {"wors", "tok-block", "tok-missing", PASS_THROUGH},
  };
  for (const Case &c : cases) {
    std::string term = c.term;
    // The constructor takes the replacement first, the reverse of the order in Case.
    Outcome got =
        run(Dictionary_token(c.replacement, c.blocklist), &term, engine_);
    std::string what =
        std::string(c.term) + " | " + c.blocklist + " | " + c.replacement;
    switch (c.want) {
      case PASS_THROUGH:
        EXPECT_FALSE(got.failed) << what;
        EXPECT_EQ(got.output, c.term) << what;
        break;
      case REPLACED:
        EXPECT_FALSE(got.failed) << what;
        EXPECT_TRUE(replacements_.count(got.output))
            << what << " -> " << got.output;
        break;
      case FAILS:
        EXPECT_TRUE(got.failed) << what;
        EXPECT_EQ(got.output, "") << what;
        break;
    }
  }
}

TEST_F(DictionaryTokenTest, EveryGenerationReleasesTheLockItTook) {
  std::string listed = "Bad Name", free_term = "Good Name";
  // The counters belong to the whole process and SetUp has already moved them, so only the
  // difference counts.
  long unlocks_before = fake_lock_counts.unlocks;
  run(Dictionary_token("tok-repl"), nullptr, engine_);
  run(Dictionary_token("tok-missing"), nullptr, engine_);
  run(Dictionary_token("tok-repl", "tok-block"), &listed, engine_);
  run(Dictionary_token("tok-repl", "tok-block"), &free_term, engine_);
  run(Dictionary_token("tok-missing", "tok-block"), &listed, engine_);
  run(Dictionary_token("tok-repl", "tok-missing"), &listed, engine_);
  // One read hold per lookup: two for a listed term, one otherwise.
  EXPECT_EQ(fake_lock_counts.unlocks - unlocks_before, 8);
  EXPECT_EQ(fake_lock_counts.open_holds(), 0);
  EXPECT_EQ(fake_lock_counts.foreign_reporters, 0);
  EXPECT_FALSE(dictionary_registry.lock.is_held());
}

}  // namespace
