/* The masking functions: mask_inner, mask_outer, mask_pan, mask_pan_relaxed
 * and mask_ssn, each as NAME_init, NAME and NAME_deinit exports.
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

/* The common initialisation: flags, argument check, the text's character
 * set; `bind` installs the state. */
template <typename Bind>
bool mask_init(udf_init *initid, udf_args *args, char *message,
               std::string_view prefix, std::span<const Arg_spec> table,
               Bind &&bind) {
  return guarded_init(message, prefix, [&] {
    initid->maybe_null = true;
    // The result takes the character set of argument 0, since the output is that text with some
    // characters replaced. A refusal returns before bind, so no token is made for a call that will
    // not run.
    if (check_and_declare(initid, args, message, prefix, table,
                          Result_charset::OF_FIRST_ARGUMENT))
      return true;
    bind();
    return false;
  });
}

/* The empty text is its own mask; a NULL text gives NULL. True when the
 * row is answered by this. */
bool answer_empty_text(udf_args *args, char *result, unsigned long *length,
                       unsigned char *is_null, char **answer) {
  if (args->args[0] != nullptr && args->lengths[0] != 0) return false;
  if (args->args[0] == nullptr) {
    *is_null = 1;
    *answer = nullptr;
  } else {
    // Uses the host's buffer because the empty answer needs a pointer that is not null; is_null is
    // left as it was.
    result[0] = '\0';
    *length = 0;
    *answer = result;
  }
  // Also true for a NULL text, where *answer is null, so callers must test this return value and
  // not the pointer.
  return true;
}

/* mask_inner and mask_outer: the token is made of the row's margins and
 * mask, so constant ones keep one token for all rows. */
char *crop_row(bool inner, udf_init *initid, udf_args *args, char *result,
               unsigned long *length, unsigned char *is_null) {
  // Covers a NULL margin or mask. A NULL text is allowed by the table and is answered further
  // down.
  if (args_yield_null(args, MASK_TABLE)) {
    *is_null = 1;
    return nullptr;
  }
  char *answer;
  // Comes before the margins are looked at: mask_inner('', -1, 0) gives the empty text, while
  // mask_inner('abc', -1, 0) gives NULL.
  if (answer_empty_text(args, result, length, is_null, &answer)) return answer;
  const int64_t margin1 = int_argument(args, 1);
  const int64_t margin2 = int_argument(args, 2);
  // Must stay ahead of the casts below: as uint64_t, -1 would become 18446744073709551615, a huge
  // margin instead of a refused one.
  if (margin1 < 0 || margin2 < 0) {
    *is_null = 1;
    return nullptr;
  }
  // Index 3 exists only when four arguments were passed, so the count is tested first. A NULL mask
  // has already ended the row.
  const char mask = args->arg_count == 4 ? args->args[3][0] : 'X';
  // Done on each row that gets here, because margins and mask may come from columns, whose values
  // init cannot know.
  bind_token<Crop_token>(initid, inner, static_cast<uint64_t>(margin1),
                         static_cast<uint64_t>(margin2), mask);
  return run_token<Crop_token>(initid, string_argument(args, 0), length,
                               is_null);
}

/* mask_pan, mask_pan_relaxed (Crop_token) and mask_ssn (Special_token):
 * the token is bound at init. */
template <typename Token, size_t N>
char *fixed_row(const Arg_spec (&table)[N], udf_init *initid, udf_args *args,
                char *result, unsigned long *length, unsigned char *is_null) {
  if (args_yield_null(args, table)) {
    *is_null = 1;
    return nullptr;
  }
  char *answer;
  if (answer_empty_text(args, result, length, is_null, &answer)) return answer;
  // No bind_token here, unlike crop_row: the row relies on the token its init made, and Token must
  // name the type bound there.
  return run_token<Token>(initid, string_argument(args, 0), length, is_null);
}

}  // namespace
}  // namespace veilix

using namespace veilix;

extern "C" {

QUARN_EXPORT bool mask_inner_init(udf_init *initid, udf_args *args,
                                  char *message) {
  // Nothing to bind yet: crop_row makes the token when a row brings margins and mask.
  return mask_init(initid, args, message, MASK_INNER_PREFIX, MASK_TABLE, [] {});
}
QUARN_EXPORT char *mask_inner(udf_init *initid, udf_args *args, char *result,
                              unsigned long *length, unsigned char *is_null,
                              unsigned char *error) {
  return guarded_row<char *>(error, [&] {
    return crop_row(true, initid, args, result, length, is_null);
  });
}
QUARN_EXPORT void mask_inner_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool mask_outer_init(udf_init *initid, udf_args *args,
                                  char *message) {
  return mask_init(initid, args, message, MASK_OUTER_PREFIX, MASK_TABLE, [] {});
}
QUARN_EXPORT char *mask_outer(udf_init *initid, udf_args *args, char *result,
                              unsigned long *length, unsigned char *is_null,
                              unsigned char *error) {
  return guarded_row<char *>(error, [&] {
    return crop_row(false, initid, args, result, length, is_null);
  });
}
QUARN_EXPORT void mask_outer_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool mask_pan_init(udf_init *initid, udf_args *args,
                                char *message) {
  // The same token crop_row binds for mask_inner(text, 0, 4): margins 0 and 4, mask X. It is fixed
  // for the whole statement, so it is made once here.
  return mask_init(initid, args, message, MASK_PAN_PREFIX, PAN_TABLE,
                   [&] { bind_token<Crop_token>(initid, true, 0, 4, 'X'); });
}
QUARN_EXPORT char *mask_pan(udf_init *initid, udf_args *args, char *result,
                            unsigned long *length, unsigned char *is_null,
                            unsigned char *error) {
  return guarded_row<char *>(error, [&] {
    return fixed_row<Crop_token>(PAN_TABLE, initid, args, result, length,
                                 is_null);
  });
}
QUARN_EXPORT void mask_pan_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool mask_pan_relaxed_init(udf_init *initid, udf_args *args,
                                        char *message) {
  // Differs from mask_pan in the first margin alone, 6 instead of 0. With 16 digits the two
  // margins take 6 + 4 = 10 and leave 6 between them.
  return mask_init(initid, args, message, MASK_PAN_RELAXED_PREFIX, PAN_TABLE,
                   [&] { bind_token<Crop_token>(initid, true, 6, 4, 'X'); });
}
QUARN_EXPORT char *mask_pan_relaxed(udf_init *initid, udf_args *args,
                                    char *result, unsigned long *length,
                                    unsigned char *is_null,
                                    unsigned char *error) {
  return guarded_row<char *>(error, [&] {
    return fixed_row<Crop_token>(PAN_TABLE, initid, args, result, length,
                                 is_null);
  });
}
QUARN_EXPORT void mask_pan_relaxed_deinit(udf_init *initid) {
  release_call_state(initid);
}

QUARN_EXPORT bool mask_ssn_init(udf_init *initid, udf_args *args,
                                char *message) {
  return mask_init(initid, args, message, MASK_SSN_PREFIX, SSN_TABLE, [&] {
    bind_catalogue_token(Builtin_generator::SSN_MASK, initid);
  });
}
QUARN_EXPORT char *mask_ssn(udf_init *initid, udf_args *args, char *result,
                            unsigned long *length, unsigned char *is_null,
                            unsigned char *error) {
  return guarded_row<char *>(error, [&] {
    // Special_token must match what bind_catalogue_token installed at init; gen_rnd_ssn pairs the
    // two in the same way.
    return fixed_row<Special_token>(SSN_TABLE, initid, args, result, length,
                                    is_null);
  });
}
QUARN_EXPORT void mask_ssn_deinit(udf_init *initid) {
  release_call_state(initid);
}

}  // extern "C"
