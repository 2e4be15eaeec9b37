/*
 * Drives the steps a masking function shares around its own work: the argument check at init, the
 * check of a row's values, the run that makes the result, and the release of the state hung on
 * udf_init::ptr. Arguments come from Arg_record and the host's side from fake_host, so the
 * functions are called directly, without SQL. The last test takes mask_ssn from init through its
 * rows to deinit. The code under test reads process-wide state (plugin_installed, udf_metadata,
 * generator_catalogue), so a test that sets the service or builds the catalogue also has to undo
 * it.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "arg_record.h"
#include "engine/tokens.h"
#include "fake_host.h"

namespace veilix {
namespace {

using namespace veilix_test;

// The fields read as required, nullable, type, lower bound and upper bound; the bounds limit a
// text's width or an integer's value. Zeros set no bound, so a margin of -1 passes. The mask may
// be omitted but, when given, must have width 1.
const Arg_spec MASK[] = {{true, true, QUARN_STRING_RESULT, 0, 0},
                         {true, false, QUARN_INT_RESULT, 0, 0},
                         {true, false, QUARN_INT_RESULT, 0, 0},
                         {false, false, QUARN_STRING_RESULT, 1, 1}};
const Arg_spec SSN[] = {{true, true, QUARN_STRING_RESULT, 11, 11}};
const Arg_spec PAN_LENGTH[] = {{false, false, QUARN_INT_RESULT, 12, 19}};
// A lower bound of 1 with an upper bound of 0 refuses the empty string and sets no greatest
// length.
const Arg_spec LOAD[] = {{true, false, QUARN_STRING_RESULT, 1, 0},
                         {true, false, QUARN_STRING_RESULT, 1, 0}};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_host::reset();
    // check_arguments answers NOT_INSTALLED even to good arguments while this is false, so the
    // cases that expect an empty reason need it set.
    plugin_installed = true;
  }
  void TearDown() override { plugin_installed = false; }
};

TEST_F(Frame, CheckArgumentsGivesTheFirstFailingReason) {
  struct Case {
    const char *what;
    std::span<const Arg_spec> table;
    std::vector<Arg> args;
    std::string_view want;
  };
  // At init a NULL stands for a column whose value is not known yet, so it passes even where the
  // table forbids NULL, and its width is not judged. Constant text is measured at once, but an
  // integer's range is left to the rows: a PAN length of 11 passes here.
  const Case cases[] = {
      {"all given", MASK, {S("abc"), I(1), I(2), S("*")}, ""},
      {"optional omitted", MASK, {S("abc"), I(1), I(2)}, ""},
      {"column values", MASK, {NULL_S(), NULL_I(), NULL_I(), NULL_S()}, ""},
      {"too many",
       MASK,
       {S("a"), I(1), I(2), S("*"), S("x")},
       TOO_MANY_ARGUMENTS},
      {"missing", MASK, {S("abc"), I(1)}, MISSING_REQUIRED_ARGUMENTS},
      {"none of required", MASK, {}, MISSING_REQUIRED_ARGUMENTS},
      {"digits as text",
       MASK,
       {S("abc"), S("1"), I(2)},
       ARGUMENT_TYPE_MISMATCH},
      {"real", MASK, {S("abc"), I(1), R(2.0)}, ARGUMENT_TYPE_MISMATCH},
      {"mask too wide",
       MASK,
       {S("abc"), I(1), I(1), S("ab")},
       STRING_WIDTH_TOO_LARGE},
      {"mask empty",
       MASK,
       {S("abc"), I(1), I(1), S("")},
       STRING_WIDTH_TOO_SMALL},
      {"ssn short constant", SSN, {S("123-45-678")}, STRING_WIDTH_TOO_SMALL},
      {"ssn long constant", SSN, {S("123-45-67890")}, STRING_WIDTH_TOO_LARGE},
      {"ssn short column", SSN, {NULL_S()}, ""},
      {"pan length as text", PAN_LENGTH, {S("16")}, ARGUMENT_TYPE_MISMATCH},
      {"pan length out of range is a row matter", PAN_LENGTH, {I(11)}, ""},
      {"pan without length", PAN_LENGTH, {}, ""},
      {"pan two arguments", PAN_LENGTH, {I(12), I(13)}, TOO_MANY_ARGUMENTS},
      {"empty path constant", LOAD, {S(""), S("d")}, STRING_WIDTH_TOO_SMALL},
      {"type checked before width",
       MASK,
       {S("abc"), I(1), I(1), I(3)},
       ARGUMENT_TYPE_MISMATCH},
  };
  for (const Case &c : cases) {
    Arg_record args(c.args);
    EXPECT_EQ(check_arguments(args.get(), c.table), c.want) << c.what;
  }
  // The same arguments pass above as "optional omitted", so the flag alone accounts for the
  // reason.
  plugin_installed = false;
  Arg_record fine({S("abc"), I(1), I(2)});
  EXPECT_EQ(check_arguments(fine.get(), MASK), NOT_INSTALLED);
}

// The same tables applied to a row's actual values, where true asks for a NULL result. An omitted
// optional argument is not a NULL one: PAN_LENGTH accepts no argument but refuses NULL_I(). Both
// ends of its range are inclusive, so 12 and 19 pass while 11 and 20 do not.
TEST_F(Frame, ArgsYieldNullForUnusableRowValues) {
  struct Case {
    const char *what;
    std::span<const Arg_spec> table;
    std::vector<Arg> args;
    bool want;
  };
  const Case cases[] = {
      {"usable", MASK, {S("abc"), I(1), I(2), S("*")}, false},
      {"NULL text is nullable", MASK, {NULL_S(), I(1), I(2)}, false},
      {"NULL margin", MASK, {S("abc"), NULL_I(), I(2)}, true},
      {"NULL mask", MASK, {S("abc"), I(1), I(2), NULL_S()}, true},
      {"wide mask", MASK, {S("abc"), I(1), I(2), S("**")}, true},
      {"negative margin has no bound to fail",
       MASK,
       {S("abc"), I(-1), I(2)},
       false},
      {"ssn of 10 bytes", SSN, {S("123-45-678")}, true},
      {"ssn of 11 bytes", SSN, {S("123-45-6789")}, false},
      {"empty ssn", SSN, {S("")}, true},
      {"pan 11", PAN_LENGTH, {I(11)}, true},
      {"pan 12", PAN_LENGTH, {I(12)}, false},
      {"pan 19", PAN_LENGTH, {I(19)}, false},
      {"pan 20", PAN_LENGTH, {I(20)}, true},
      {"pan negative", PAN_LENGTH, {I(-16)}, true},
      {"pan NULL", PAN_LENGTH, {NULL_I()}, true},
      {"pan no argument", PAN_LENGTH, {}, false},
      {"empty path", LOAD, {S(""), S("d")}, true},
  };
  for (const Case &c : cases) {
    Arg_record args(c.args);
    EXPECT_EQ(args_yield_null(args.get(), c.table), c.want) << c.what;
  }
}

TEST_F(Frame, MessagesArePrefixedAndCutToTheHostBuffer) {
  char message[QUARN_UDF_MESSAGE_SIZE];
  write_message(message, mask_inner_prefix, MISSING_REQUIRED_ARGUMENTS);
  EXPECT_STREQ(message, "MASK_INNER: Error: Missing required arguments");

  const std::string long_text(2000, 'y');
  // Wipes the terminator left by the first message, so the length measured below depends on the
  // one write_message puts in the last byte.
  std::memset(message, '#', sizeof message);
  write_message(message, gen_rnd_pan_prefix, long_text);
  EXPECT_EQ(std::strlen(message), QUARN_UDF_MESSAGE_SIZE - 1);
  EXPECT_EQ(std::string(message, 20), "GEN_RND_PAN: Error: ");

  // guarded_init turns an exception into init's failure value, true, and adds its what() text to
  // the message. A thrown int has no such text, so the second message ends at "caught".
  EXPECT_TRUE(guarded_init(message, mask_pan_prefix, []() -> bool {
    throw std::length_error("too long");
  }));
  EXPECT_STREQ(message, "MASK_PAN: Error: Exception caught: too long");
  EXPECT_TRUE(
      guarded_init(message, mask_pan_prefix, []() -> bool { throw 7; }));
  EXPECT_STREQ(message, "MASK_PAN: Error: Exception caught");

  unsigned char error = 0;
  // A row has no message to fill, so the exception becomes a zero result with error set to 1.
  EXPECT_EQ(guarded_row<long long>(
                &error, []() -> long long { throw std::bad_alloc(); }),
            0);
  EXPECT_EQ(error, 1);
}

TEST_F(Frame, CharsetOperationsDeclareThroughTheMetadataService) {
  udf_metadata_service *service = nullptr;
  fake_host::bootstrap()->acquire()->acquire(
      QUARN_SERVICE_UDF_METADATA, reinterpret_cast<void **>(&service));
  udf_metadata = service;
  std::string charset;
  udf_init initid{};
  // In the fake host the extension pointers carry charset names: initid's receives the result's,
  // and the argument's supplies the one to inherit.
  initid.extension = &charset;
  Arg_record args({S("abc")});
  args.get()->extension = const_cast<char *>("utf8mb4");
  char message[QUARN_UDF_MESSAGE_SIZE] = "";

  EXPECT_FALSE(
      inherit_result_charset(&initid, args.get(), message, mask_ssn_prefix));
  EXPECT_EQ(charset, "utf8mb4");
  EXPECT_FALSE(set_latin1_result_charset(&initid, message, gen_rnd_ssn_prefix));
  EXPECT_EQ(charset, "latin1");

  fake_host::switches.fail_argument_charset = true;
  EXPECT_TRUE(
      inherit_result_charset(&initid, args.get(), message, mask_ssn_prefix));
  EXPECT_STREQ(
      message,
      "MASK_SSN: Error: Could not retrieve the charset of the first argument.");
  // Reading the argument's charset has to work again, or the call would stop there and not reach
  // the failure to set the result's.
  fake_host::switches.fail_argument_charset = false;
  fake_host::switches.fail_result_charset = true;
  EXPECT_TRUE(
      inherit_result_charset(&initid, args.get(), message, mask_ssn_prefix));
  EXPECT_STREQ(message,
               "MASK_SSN: Error: Could not set charset of return value.");
  EXPECT_TRUE(set_latin1_result_charset(&initid, message, gen_rnd_ssn_prefix));
  EXPECT_STREQ(message,
               "GEN_RND_SSN: Error: Could not set charset of return value.");

  // With the failure switch off as well, the absent service is the one cause left for this call to
  // fail.
  udf_metadata = nullptr;
  fake_host::switches.fail_result_charset = false;
  EXPECT_TRUE(set_latin1_result_charset(&initid, message, gen_rnd_ssn_prefix));
}

TEST_F(Frame, StateIsBoundReplacedAndReleased) {
  udf_init initid{};
  unsigned long length = 0;
  unsigned char is_null = 0, error = 0;

  // Without a state the two runners answer differently: the string one gives NULL, the integer one
  // gives 0 and raises error.
  EXPECT_EQ(generate_string(&initid, &length, &is_null, &error), nullptr);
  EXPECT_EQ(is_null, 1);
  is_null = 0;
  EXPECT_EQ(run_int_generator(&initid, &is_null, &error), 0);
  EXPECT_EQ(error, 1);

  replace_generator_token(std::make_unique<Literal_token>("first"), &initid);
  ASSERT_NE(initid.ptr, nullptr);
  EXPECT_TRUE(call_state<std::string>(&initid)->owns_generator);
  // Kept to show that a second replacement swaps the token inside the same generator instead of
  // making a new one.
  const auto *generator = call_state<std::string>(&initid)->generator.get();
  char *bytes = generate_string(&initid, &length, &is_null, &error);
  EXPECT_EQ(std::string(bytes, length), "first");

  replace_generator_token(std::make_unique<Literal_token>("second"), &initid);
  EXPECT_EQ(call_state<std::string>(&initid)->generator.get(), generator);
  bytes = generate_string(&initid, &length, &is_null, &error);
  EXPECT_EQ(std::string(bytes, length), "second");

  // A failed or empty run is NULL.
  replace_generator_token(std::make_unique<Literal_token>(""), &initid);
  // Cleared so that the 1 expected below has to come from this call.
  is_null = 0;
  EXPECT_EQ(generate_string(&initid, &length, &is_null, &error), nullptr);
  EXPECT_EQ(is_null, 1);

  // A catalogue generator is shared, not owned: owns_generator is false, yet the state's hold on
  // the generator outlasts clear().
  generator_catalogue.build();
  bind_catalogue_generator(Builtin_generator::US_PHONE, &initid);
  EXPECT_FALSE(call_state<std::string>(&initid)->owns_generator);
  generator_catalogue.clear();  // the call keeps its generator
  is_null = 0;
  bytes = generate_string(&initid, &length, &is_null, &error);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, 6), "1-555-");
  release_call_state(&initid);
  EXPECT_EQ(initid.ptr, nullptr);
  release_call_state(&initid);  // harmless without state

  // A range from 9 to 9 leaves one possible value, so the result can be compared exactly.
  replace_generator_token(std::make_unique<Int_range_token>(9, 9, 1), &initid);
  error = 0;
  EXPECT_EQ(run_int_generator(&initid, &is_null, &error), 9);
  EXPECT_EQ(error, 0);
  release_call_state(&initid);
}

/* A state is reached only as the class it was made as: through any other
 * accessor it reads as no state, and a row then gives NULL. */
TEST_F(Frame, AStateOfAnotherClassReadsAsNoState) {
  udf_init initid{};
  bind_token<Crop_token>(&initid, true, 0, 4, 'X');
  ASSERT_NE(token_call_state<Crop_token>(&initid), nullptr);
  EXPECT_EQ(token_call_state<Special_token>(&initid), nullptr);
  EXPECT_EQ(call_state<std::string>(&initid), nullptr);
  unsigned long length = 0;
  unsigned char is_null = 0, error = 0;
  // The Crop_token state is still bound here; asking for another class gives NULL instead of
  // treating that state as something it is not.
  EXPECT_EQ(run_token<Special_token>(&initid, "123-45-6789", &length, &is_null),
            nullptr);
  EXPECT_EQ(is_null, 1);
  is_null = 0;
  EXPECT_EQ(generate_string(&initid, &length, &is_null, &error), nullptr);
  EXPECT_EQ(is_null, 1);

  // Binding another token class replaces the state; the same class keeps it.
  bind_token<Int_range_token>(&initid, 1, 1, 1);
  EXPECT_EQ(token_call_state<Crop_token>(&initid), nullptr);
  // Kept to compare addresses after the next bind: an equal pointer means the state was reused in
  // place.
  Token_call_state<Int_range_token> *range =
      token_call_state<Int_range_token>(&initid);
  ASSERT_NE(range, nullptr);
  bind_token<Int_range_token>(&initid, 1, 2, 1);
  EXPECT_EQ(token_call_state<Int_range_token>(&initid), range);
  release_call_state(&initid);
}

extern "C" {
// C names carry no parameter types for the linker to check, so these signatures must be kept in
// step with the definitions by hand.
bool mask_ssn_init(udf_init *initid, udf_args *args, char *message);
char *mask_ssn(udf_init *initid, udf_args *args, char *result,
               unsigned long *length, unsigned char *is_null,
               unsigned char *error);
void mask_ssn_deinit(udf_init *initid);
}

/* mask_ssn's rows run the catalogue's SSN_MASK token; a catalogue that was
 * never built has none, and every row is NULL. Each row gives its own
 * argument's mask, whatever the row before it gave. */
TEST_F(Frame, MaskSsnRowsWithAndWithoutTheCatalogueToken) {
  udf_metadata_service *service = nullptr;
  fake_host::bootstrap()->acquire()->acquire(
      QUARN_SERVICE_UDF_METADATA, reinterpret_cast<void **>(&service));
  udf_metadata = service;
  // The second pass relies on the clear() that ends the first. Init is expected to succeed in
  // both, so a missing token shows up in the rows and not at init.
  for (const bool built : {true, false}) {
    if (built) generator_catalogue.build();
    std::string charset;
    udf_init initid{};
    initid.extension = &charset;
    Arg_record column({NULL_S()}, true);
    column.get()->extension = const_cast<char *>("utf8mb4");
    char message[QUARN_UDF_MESSAGE_SIZE] = "";
    ASSERT_FALSE(mask_ssn_init(&initid, column.get(), message)) << message;
    struct Row {
      Arg text;
      const char *want;  // null: SQL NULL
    };
    // Three NULL rows stand before the last good one, so a result or flag left over from an
    // earlier row would show there. "987-65-432" is 10 bytes, one short of the 11 required.
    const Row rows[] = {
        {S("123-45-6789"), "XXX-XX-6789"},
        {S("987-65-4321"), "XXX-XX-4321"},
        {NULL_S(), nullptr},
        {S("987-65-432"), nullptr},
        {S(""), nullptr},
        {S("000-00-0001"), "XXX-XX-0001"},
    };
    char result[QUARN_UDF_RESULT_BUFFER_SIZE];
    for (const Row &row : rows) {
      Arg_record args({row.text});
      unsigned long length = 0;
      unsigned char is_null = 0, error = 0;
      char *bytes =
          mask_ssn(&initid, args.get(), result, &length, &is_null, &error);
      const std::string what = (built ? "built, " : "not built, ") +
                               (row.text.has_value ? row.text.text : "NULL");
      // Neither an unusable value nor a missing token counts as an error: the row is NULL and
      // error stays 0.
      EXPECT_EQ(error, 0) << what;
      if (row.want == nullptr || !built) {
        EXPECT_EQ(bytes, nullptr) << what;
        EXPECT_EQ(is_null, 1) << what;
      } else {
        ASSERT_NE(bytes, nullptr) << what;
        EXPECT_EQ(std::string(bytes, length), row.want) << what;
      }
    }
    mask_ssn_deinit(&initid);
    EXPECT_EQ(initid.ptr, nullptr);
    generator_catalogue.clear();
  }
  udf_metadata = nullptr;
}

}  // namespace
}  // namespace veilix
