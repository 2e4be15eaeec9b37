/* The random-data functions: gen_range, gen_rnd_pan, gen_rnd_email,
 * gen_rnd_ssn and gen_rnd_us_phone, whose exports are made from their rows
 * in function_list.h. gen_range and gen_rnd_pan draw from a private engine
 * per call; the other three share a catalogue generator across all calls
 * and threads.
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

/* The first row makes the call's private generator; a row with the bounds
 * of the one before keeps its token, and the engine runs on either way. */
long long gen_range_row(udf_init *initid, udf_args *args,
                        unsigned char *is_null, unsigned char *error) {
  if (args_yield_null(args, RANGE_TABLE)) {
    *is_null = 1;
    return 0;
  }
  const int64_t lower = int_argument(args, 0);
  const int64_t upper = int_argument(args, 1);
  if (lower > upper) {
    *is_null = 1;
    return 0;
  }
  return run_int_token(bind_token<Int_range_token>(initid, lower, upper, 1),
                       error);
}

char *gen_rnd_pan_row(udf_init *initid, udf_args *args, char *,
                      unsigned long *length, unsigned char *is_null,
                      unsigned char *) {
  if (args_yield_null(args, PAN_LENGTH_TABLE)) return null_result(is_null);
  Token_call_state<Special_token> *state =
      args->arg_count == 1
          ? bind_token<Special_token>(initid, PAN, int_argument(args, 0))
          : token_call_state<Special_token>(initid);
  return run_token(state, {}, length, is_null);
}

char *gen_rnd_ssn_row(udf_init *initid, udf_args *, char *,
                      unsigned long *length, unsigned char *is_null,
                      unsigned char *) {
  return run_token<Special_token>(initid, {}, length, is_null);
}

/* gen_rnd_email and gen_rnd_us_phone. */
char *generated_row(udf_init *initid, udf_args *, char *, unsigned long *length,
                    unsigned char *is_null, unsigned char *error) {
  return generate_string(initid, length, is_null, error);
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_RANDOM_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
