/* The masking functions: mask_inner, mask_outer, mask_pan, mask_pan_relaxed
 * and mask_ssn, whose exports are made from their rows in function_list.h.
 * Behaviour in short: veilix.cc; the byte work: Crop_token and
 * Special_token(SSN_MASK) in engine/tokens.h.
 */
#include <string_view>

#include "engine/tokens.h"
#include "frame.h"
#include "host/plugin.h"

namespace veilix {
namespace {

// Row order is argument order: crop_row reads the margins at 1 and 2 and the mask at 3. The mask
// is the one optional entry, and its length of exactly 1 is why crop_row can take a single byte of
// it.
constexpr Arg_spec MASK_TABLE[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},    // text
    {true, false, QUARN_INT_RESULT, 0, 0},      // first margin
    {true, false, QUARN_INT_RESULT, 0, 0},      // second margin
    {false, false, QUARN_STRING_RESULT, 1, 1},  // mask character
};
constexpr Arg_spec PAN_TABLE[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},
};
// Both bounds are 11, the length of a number written AAA-GG-SSSS: 3 + 1 + 2 + 1 + 4.
constexpr Arg_spec SSN_TABLE[] = {
    {true, true, QUARN_STRING_RESULT, 11, 11},
};

/* The rows no token is run for: NULL where args_yield_null says so; then
 * the empty text is its own mask and a NULL text gives NULL. True when
 * that answers the row (*answer). */
template <size_t N>
bool answer_without_token(const Arg_spec (&table)[N], udf_args *args,
                          char *result, unsigned long *length,
                          unsigned char *is_null, char **answer) {
  if (args_yield_null(args, table)) {
    *answer = null_result(is_null);
    return true;
  }
  if (!string_argument(args, 0).empty()) return false;
  if (args->args[0] == nullptr) {
    *answer = null_result(is_null);
  } else {
    result[0] = '\0';
    *length = 0;
    *answer = result;
  }
  return true;
}

/* mask_inner (INNER) and mask_outer: the token is made of the row's
 * margins and mask, so constant ones keep one token for all rows. */
template <bool INNER>
char *crop_row(udf_init *initid, udf_args *args, char *result,
               unsigned long *length, unsigned char *is_null, unsigned char *) {
  char *answer;
  if (answer_without_token(MASK_TABLE, args, result, length, is_null, &answer))
    return answer;
  const std::string_view text = string_argument(args, 0);
  const int64_t margin1 = int_argument(args, 1);
  const int64_t margin2 = int_argument(args, 2);
  if (margin1 < 0 || margin2 < 0) return null_result(is_null);
  const char mask = args->arg_count == 4 ? args->args[3][0] : 'X';
  return run_token(
      bind_token<Crop_token>(initid, INNER, static_cast<uint64_t>(margin1),
                             static_cast<uint64_t>(margin2), mask),
      text, length, is_null);
}

/* mask_pan, mask_pan_relaxed (Crop_token) and mask_ssn (Special_token):
 * the token is bound at init. */
template <typename Token, const auto &TABLE>
char *fixed_row(udf_init *initid, udf_args *args, char *result,
                unsigned long *length, unsigned char *is_null,
                unsigned char *) {
  char *answer;
  if (answer_without_token(TABLE, args, result, length, is_null, &answer))
    return answer;
  return run_token<Token>(initid, string_argument(args, 0), length, is_null);
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_MASK_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
