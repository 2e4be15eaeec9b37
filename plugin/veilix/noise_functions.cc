/* Noise that keeps a column's statistics, and dates shifted per subject;
 * the exports are made from their rows in function_list.h.
 *
 *   gen_noise(value, ratio_percent)   INTEGER: value + an offset drawn
 *       uniformly from the integers in [-b, b], b = |value| * ratio / 100
 *       rounded down; ratio 0..100. A new draw every row.
 *   gen_noise_date(date, days)   a `YYYY-MM-DD` date moved by a whole
 *       number of days in [-days, days], a `YYYY-MM-DD hh:mm:ss` one by a
 *       whole number of seconds in [-days * 86400, days * 86400]; days
 *       0..3652058 (the span of the years 0001 to 9999).
 *   pseudo_noise(value, ratio_percent, key)   gen_noise with the offset
 *       derived from the value and the ratio under the key.
 *   pseudo_noise_date(date, days, key)   gen_noise_date with the offset
 *       derived from the date text and the day bound under the key.
 *   pseudo_date_shift(date, subject, days, key)   the date moved by the
 *       subject's offset: a whole number of days in [-days, -1] or
 *       [1, days] (days 1..3652058) derived from the subject (a text, or
 *       an integer, which counts as its decimal text) under the key, so
 *       every date of one subject moves by the same number of days and the
 *       time of day stays.
 *
 * The keyed forms give the same output for the same input and key in
 * every session and release (the derivation: engine/pseudonym.h); the
 * random forms draw from a private engine per call. Dates are read and
 * written as engine/calendar.h says.
 *
 * NULL: a NULL argument, a text that is not a date, a ratio or day bound
 * outside its range, a key not loaded, and a result that leaves the signed
 * 64-bit range or the years 0001 to 9999 give NULL. The date functions
 * declare their result latin1.
 */
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/calendar.h"
#include "engine/random_engine.h"
#include "frame.h"
#include "host/plugin.h"
#include "host/udf.h"
#include "pseudonym_call.h"

namespace veilix {
namespace {

constexpr uint64_t MAX_RATIO_PERCENT = 100;
constexpr uint64_t MAX_DAYS = LAST_DAY - FIRST_DAY;

constexpr Arg_spec NOISE_TABLE[] = {
    {true, false, QUARN_INT_RESULT, 0, 0},                  // value
    {true, false, QUARN_INT_RESULT, 0, MAX_RATIO_PERCENT},  // ratio
};
constexpr Arg_spec DATE_NOISE_TABLE[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},      // date
    {true, false, QUARN_INT_RESULT, 0, MAX_DAYS},  // days
};
constexpr Arg_spec KEYED_NOISE_TABLE[] = {
    {true, false, QUARN_INT_RESULT, 0, 0},                  // value
    {true, false, QUARN_INT_RESULT, 0, MAX_RATIO_PERCENT},  // ratio
    {true, false, QUARN_STRING_RESULT, 0, 0},               // key name
};
constexpr Arg_spec KEYED_DATE_NOISE_TABLE[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},      // date
    {true, false, QUARN_INT_RESULT, 0, MAX_DAYS},  // days
    {true, false, QUARN_STRING_RESULT, 0, 0},      // key name
};
constexpr Arg_spec TEXT_SUBJECT_SHIFT_TABLE[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},      // date
    {true, false, QUARN_STRING_RESULT, 0, 0},      // subject
    {true, false, QUARN_INT_RESULT, 1, MAX_DAYS},  // days
    {true, false, QUARN_STRING_RESULT, 0, 0},      // key name
};
constexpr Arg_spec INTEGER_SUBJECT_SHIFT_TABLE[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},      // date
    {true, false, QUARN_INT_RESULT, 0, 0},         // subject
    {true, false, QUARN_INT_RESULT, 1, MAX_DAYS},  // days
    {true, false, QUARN_STRING_RESULT, 0, 0},      // key name
};

/* pseudo_date_shift's arguments: its subject may be a text or an integer,
 * so its table is the one that fits the type the subject has; either way
 * every other argument is checked as in any table. */
std::span<const Arg_spec> shift_table(const udf_args *args) {
  if (args->arg_count > 1 && args->arg_type[1] == QUARN_INT_RESULT)
    return INTEGER_SUBJECT_SHIFT_TABLE;
  return TEXT_SUBJECT_SHIFT_TABLE;
}

/* The state of a random noise call: its own engine, seeded once. */
class Noise_call final : public Tagged_state<Noise_call> {
 public:
  Random_engine engine;
};

void bind_noise_engine(udf_init *initid, udf_args *) {
  install_call_state(std::make_unique<Noise_call>(), initid);
}

/* A value in [0, max], every one with the same chance (the draws that
 * would favour the low values are thrown away). */
uint64_t uniform(Random_engine &engine, uint64_t max) {
  if (max == UINT64_MAX) return engine.next();
  const uint64_t n = max + 1;
  const uint64_t rest = (UINT64_MAX % n + 1) % n;  // 2^64 mod n
  for (;;) {
    const uint64_t v = engine.next();
    if (v <= UINT64_MAX - rest) return v % n;
  }
}

/* An offset in [-bound, bound]. Requires bound < 2^63. */
int64_t uniform_offset(Random_engine &engine, uint64_t bound) {
  // In unsigned arithmetic, so that a draw above 2^63 does not overflow:
  // the difference lies in [-bound, bound] and converts exactly.
  return static_cast<int64_t>(uniform(engine, 2 * bound) - bound);
}

/* The bound of the offset of an integer's noise: |value| * ratio / 100,
 * rounded down, and below 2^63. */
uint64_t noise_bound(int64_t value, int64_t ratio_percent) {
  const unsigned __int128 magnitude =
      value < 0
          ? static_cast<unsigned __int128>(-(static_cast<__int128>(value)))
          : static_cast<unsigned __int128>(value);
  const unsigned __int128 bound =
      magnitude * static_cast<uint64_t>(ratio_percent) / 100;
  return bound > INT64_MAX ? static_cast<uint64_t>(INT64_MAX)
                           : static_cast<uint64_t>(bound);
}

/* value + offset, or NULL past the signed 64-bit range. */
long long noisy_value(int64_t value, int64_t offset, unsigned char *is_null) {
  const __int128 sum = static_cast<__int128>(value) + offset;
  if (sum < INT64_MIN || sum > INT64_MAX) {
    *is_null = 1;
    return 0;
  }
  return static_cast<long long>(sum);
}

/* The bound of a date's offset: days for a date, seconds with a time. */
uint64_t date_noise_bound(const Date_time &date, int64_t days) {
  return static_cast<uint64_t>(date.has_time ? days * SECONDS_PER_DAY : days);
}

/* The date moved by `offset` (days or seconds, as date_noise_bound), in
 * the host's result buffer; NULL when it leaves the years 0001 to 9999. */
char *moved_date(const Date_time &date, int64_t offset, char *result,
                 unsigned long *length, unsigned char *is_null) {
  const std::optional<Date_time> moved =
      date.has_time ? add_seconds(date, offset) : add_days(date, offset);
  if (!moved) return null_result(is_null);
  *length = format_date_time(*moved, result);
  return result;
}

long long gen_noise_row(udf_init *initid, udf_args *args,
                        unsigned char *is_null, unsigned char *error) {
  if (args_yield_null(args, NOISE_TABLE)) {
    *is_null = 1;
    return 0;
  }
  Noise_call *call = checked_state<Noise_call>(initid);
  if (call == nullptr) {
    *error = 1;
    return 0;
  }
  const int64_t value = int_argument(args, 0);
  const uint64_t bound = noise_bound(value, int_argument(args, 1));
  return noisy_value(value, uniform_offset(call->engine, bound), is_null);
}

char *gen_noise_date_row(udf_init *initid, udf_args *args, char *result,
                         unsigned long *length, unsigned char *is_null,
                         unsigned char *) {
  if (args_yield_null(args, DATE_NOISE_TABLE)) return null_result(is_null);
  Noise_call *call = checked_state<Noise_call>(initid);
  const std::optional<Date_time> date =
      parse_date_time(string_argument(args, 0));
  if (call == nullptr || !date) return null_result(is_null);
  const uint64_t bound = date_noise_bound(*date, int_argument(args, 1));
  return moved_date(*date, uniform_offset(call->engine, bound), result, length,
                    is_null);
}

long long pseudo_noise_row(udf_init *initid, udf_args *args,
                           unsigned char *is_null, unsigned char *) {
  Pseudonym_call *call = args_yield_null(args, KEYED_NOISE_TABLE)
                             ? nullptr
                             : keyed_call(initid, args, 2);
  if (call == nullptr) {
    *is_null = 1;
    return 0;
  }
  const int64_t value = int_argument(args, 0);
  const int64_t ratio = int_argument(args, 1);
  return noisy_value(
      value, call->engine().noise(value, ratio, noise_bound(value, ratio)),
      is_null);
}

char *pseudo_noise_date_row(udf_init *initid, udf_args *args, char *result,
                            unsigned long *length, unsigned char *is_null,
                            unsigned char *) {
  if (args_yield_null(args, KEYED_DATE_NOISE_TABLE))
    return null_result(is_null);
  const std::string_view text = string_argument(args, 0);
  const std::optional<Date_time> date = parse_date_time(text);
  Pseudonym_call *call = date ? keyed_call(initid, args, 2) : nullptr;
  if (call == nullptr) return null_result(is_null);
  const int64_t days = int_argument(args, 1);
  return moved_date(
      *date,
      call->engine().date_noise(text, days, date_noise_bound(*date, days)),
      result, length, is_null);
}

char *pseudo_date_shift_row(udf_init *initid, udf_args *args, char *result,
                            unsigned long *length, unsigned char *is_null,
                            unsigned char *) {
  if (args_yield_null(args, shift_table(args))) return null_result(is_null);
  const std::optional<Date_time> date =
      parse_date_time(string_argument(args, 0));
  Pseudonym_call *call = date ? keyed_call(initid, args, 3) : nullptr;
  if (call == nullptr) return null_result(is_null);
  // An integer subject counts as its decimal text: 42 and '42' are one
  // subject, whichever type a table stores its ids in.
  std::string_view subject = string_argument(args, 1);
  char digits[24];
  if (args->arg_type[1] == QUARN_INT_RESULT) {
    const auto end =
        std::to_chars(digits, digits + sizeof digits, int_argument(args, 1));
    subject = std::string_view(digits, static_cast<size_t>(end.ptr - digits));
  }
  const int64_t offset =
      call->engine().date_shift(subject, int_argument(args, 2));
  const std::optional<Date_time> moved = add_days(*date, offset);
  if (!moved) return null_result(is_null);
  *length = format_date_time(*moved, result);
  return result;
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_NOISE_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
