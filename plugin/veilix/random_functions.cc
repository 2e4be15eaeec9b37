/* The random-data functions: gen_range, gen_rnd_pan, gen_rnd_email,
 * gen_rnd_ssn and gen_rnd_us_phone, each as NAME_init, NAME and NAME_deinit
 * exports. gen_range and gen_rnd_pan run a private generator per call; the
 * other three share a catalogue generator across all calls and threads.
 */
#include "engine/tokens.h"
#include "frame.h"
#include "host/plugin.h"

namespace veilix {
namespace {

constexpr Arg_spec RANGE_TABLE[] = {
    {true, false, QUARN_INT_RESULT, 0, 0},  // lower bound
    {true, false, QUARN_INT_RESULT, 0, 0},  // upper bound
};
// Optional: without it gen_rnd_pan runs on the token made at init. The upper bound, 19, must agree
// with the max_length that init declares.
constexpr Arg_spec PAN_LENGTH_TABLE[] = {
    {false, false, QUARN_INT_RESULT, 12, 19},  // length
};

/* gen_rnd_email, gen_rnd_ssn, gen_rnd_us_phone: no arguments, a catalogue
 * generator, bound by `bind` (bind_catalogue_generator, or
 * bind_catalogue_token for the one-token SSN). */
bool catalogue_init(udf_init *initid, udf_args *args, char *message,
                    std::string_view prefix, unsigned long max_length,
                    Builtin_generator key,
                    void (*bind)(Builtin_generator, udf_init *)) {
  return guarded_init(message, prefix, [&] {
    if (!plugin_installed.load()) {
      write_message(message, prefix, NOT_INSTALLED);
      return true;
    }
    initid->maybe_null = true;
    // Keeps the host from treating the call, which has no arguments, as a constant that it may
    // evaluate once and reuse for all rows.
    initid->const_item = false;
    initid->max_length = max_length;
    // There is no Arg_spec table for these functions, so the count is checked by hand.
    if (args->arg_count != 0) {
      write_message(message, prefix, NO_ARGUMENTS_ACCEPTED);
      return true;
    }
    if (set_latin1_result_charset(initid, message, prefix)) return true;
    // Comes last, when nothing can refuse the call any more. The function passed fixes how the row
    // must run: generate_string after bind_catalogue_generator, run_token with Special_token after
    // bind_catalogue_token.
    bind(key, initid);
    return false;
  });
}

}  // namespace
}  // namespace veilix

using namespace veilix;

extern "C" {

QUARN_EXPORT bool gen_range_init(udf_init *initid, udf_args *args,
                                 char *message) {
  return guarded_init(message, GEN_RANGE_PREFIX, [&] {
    initid->maybe_null = true;
    // Needed even when both bounds are constants: gen_range(1, 6) must draw anew on each row.
    initid->const_item = false;
    // The result is an integer, so no character set is declared.
    return check_and_declare(initid, args, message, GEN_RANGE_PREFIX,
                             RANGE_TABLE, Result_charset::UNDECLARED);
  });
}
/* The first row makes the call's private generator; a row with the bounds
 * of the one before keeps its token, and the engine runs on either way. */
QUARN_EXPORT long long gen_range(udf_init *initid, udf_args *args,
                                 unsigned char *is_null, unsigned char *error) {
  // The return type is spelled out because a plain return 0 would be deduced as int.
  return guarded_row<long long>(error, [&]() -> long long {
    if (args_yield_null(args, RANGE_TABLE)) {
      *is_null = 1;
      return 0;
    }
    const int64_t lower = int_argument(args, 0);
    const int64_t upper = int_argument(args, 1);
    // Reversed bounds give NULL and are not swapped: (10, 1) is NULL, while (5, 5) passes as a
    // range of one value.
    if (lower > upper) {
      *is_null = 1;
      return 0;
    }
    bind_token<Int_range_token>(initid, lower, upper, 1);
    // Takes error but not is_null: the NULL rows are settled above, so what is left to report from
    // here is a failure.
    return run_int_token<Int_range_token>(initid, error);
  });
}
QUARN_EXPORT void gen_range_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool gen_rnd_pan_init(udf_init *initid, udf_args *args,
                                   char *message) {
  return guarded_init(message, GEN_RND_PAN_PREFIX, [&] {
    initid->maybe_null = true;
    initid->const_item = false;
    initid->max_length = 19;
    // An empty reason means the arguments are accepted. This checks only, so the character set is
    // declared in a step of its own below.
    const std::string reason = check_arguments(args, PAN_LENGTH_TABLE);
    if (!reason.empty()) {
      write_message(message, GEN_RND_PAN_PREFIX, reason);
      return true;
    }
    if (set_latin1_result_charset(initid, message, GEN_RND_PAN_PREFIX))
      return true;
    // Serves the calls without a length argument, where no row binds again. -1 lies outside
    // 12..19, so it cannot be mistaken for a length that a caller gives.
    bind_token<Special_token>(initid, PAN, -1);
    return false;
  });
}
QUARN_EXPORT char *gen_rnd_pan(udf_init *initid, udf_args *args, char *,
                               unsigned long *length, unsigned char *is_null,
                               unsigned char *error) {
  return guarded_row<char *>(error, [&]() -> char * {
    if (args_yield_null(args, PAN_LENGTH_TABLE)) {
      *is_null = 1;
      return nullptr;
    }
    // With an argument the length may differ by row, say 16 and then 13, so the token is bound
    // from each row's value. A NULL length has already ended the row.
    if (args->arg_count == 1)
      bind_token<Special_token>(initid, PAN, int_argument(args, 0));
    return run_token<Special_token>(initid, {}, length, is_null);
  });
}
QUARN_EXPORT void gen_rnd_pan_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool gen_rnd_email_init(udf_init *initid, udf_args *args,
                                     char *message) {
  return catalogue_init(initid, args, message, GEN_RND_EMAIL_PREFIX, 25,
                        Builtin_generator::EMAIL, bind_catalogue_generator);
}
QUARN_EXPORT char *gen_rnd_email(udf_init *initid, udf_args *, char *,
                                 unsigned long *length, unsigned char *is_null,
                                 unsigned char *error) {
  return guarded_row<char *>(
      error, [&] { return generate_string(initid, length, is_null, error); });
}
QUARN_EXPORT void gen_rnd_email_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool gen_rnd_ssn_init(udf_init *initid, udf_args *args,
                                   char *message) {
  return catalogue_init(initid, args, message, GEN_RND_SSN_PREFIX, 11,
                        Builtin_generator::SSN, bind_catalogue_token);
}
QUARN_EXPORT char *gen_rnd_ssn(udf_init *initid, udf_args *, char *,
                               unsigned long *length, unsigned char *is_null,
                               unsigned char *error) {
  return guarded_row<char *>(error, [&] {
    // The function has no argument to pass on, so the token is run on an empty text.
    return run_token<Special_token>(initid, {}, length, is_null);
  });
}
QUARN_EXPORT void gen_rnd_ssn_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool gen_rnd_us_phone_init(udf_init *initid, udf_args *args,
                                        char *message) {
  // 14 is the length of the form 1-555-DDD-DDDD: 1 + 1 + 3 + 1 + 3 + 1 + 4.
  return catalogue_init(initid, args, message, GEN_RND_US_PHONE_PREFIX, 14,
                        Builtin_generator::US_PHONE, bind_catalogue_generator);
}
QUARN_EXPORT char *gen_rnd_us_phone(udf_init *initid, udf_args *, char *,
                                    unsigned long *length,
                                    unsigned char *is_null,
                                    unsigned char *error) {
  // The buffer the host offers stays unnamed and unused: the returned pointer comes from
  // generate_string, which is also handed length and is_null.
  return guarded_row<char *>(
      error, [&] { return generate_string(initid, length, is_null, error); });
}
QUARN_EXPORT void gen_rnd_us_phone_deinit(udf_init *initid) {
  release_call_state(initid);
}

}  // extern "C"
