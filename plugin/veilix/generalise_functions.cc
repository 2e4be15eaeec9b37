/* Generalisation: a value replaced by the range or the period it falls in;
 * the exports are made from their rows in function_list.h.
 *
 *   mask_range(value, step)   the half-open range of width `step` (1 or
 *       more) that holds the value, its lower end a multiple of the step:
 *       mask_range(34, 10) = '[30,40)', mask_range(-3, 10) = '[-10,0)'.
 *   mask_date(date, unit)     the first day of the date's month ('month')
 *       or year ('year'; either in any case): mask_date('2026-03-17',
 *       'month') = '2026-03-01'. A `YYYY-MM-DD hh:mm:ss` text keeps its
 *       form with the time 00:00:00.
 *
 * NULL: a NULL argument, a step below 1, a text that is not a date
 * (engine/calendar.h) and another unit give NULL. Results are ASCII,
 * declared latin1, and the same for the same input everywhere.
 */
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/calendar.h"
#include "frame.h"
#include "host/plugin.h"
#include "host/udf.h"

namespace veilix {
namespace {

constexpr Arg_spec RANGE_MASK_TABLE[] = {
    {true, false, QUARN_INT_RESULT, 0, 0},          // value
    {true, false, QUARN_INT_RESULT, 1, INT64_MAX},  // step
};
constexpr Arg_spec DATE_MASK_TABLE[] = {
    {true, false, QUARN_STRING_RESULT, 0, 0},  // date
    {true, false, QUARN_STRING_RESULT, 0, 0},  // unit
};

/* Writes `value` in decimal and returns the end. Ranges reach past the
 * 64-bit limits by up to a step, so their ends are 128-bit. */
char *decimal(__int128 value, char *out) {
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  char digits[40];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n != 0) *out++ = digits[--n];
  return out;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z'
                       ? static_cast<char>(text[i] - 'A' + 'a')
                       : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

char *mask_range_row(udf_init *, udf_args *args, char *result,
                     unsigned long *length, unsigned char *is_null,
                     unsigned char *) {
  if (args_yield_null(args, RANGE_MASK_TABLE)) return null_result(is_null);
  const __int128 value = int_argument(args, 0);
  const __int128 step = int_argument(args, 1);
  // Rounded towards minus infinity, so that -3 falls in [-10,0).
  __int128 low = value / step * step;
  if (low > value) low -= step;
  char *p = result;
  *p++ = '[';
  p = decimal(low, p);
  *p++ = ',';
  p = decimal(low + step, p);
  *p++ = ')';
  *length = static_cast<unsigned long>(p - result);
  return result;
}

char *mask_date_row(udf_init *, udf_args *args, char *result,
                    unsigned long *length, unsigned char *is_null,
                    unsigned char *) {
  if (args_yield_null(args, DATE_MASK_TABLE)) return null_result(is_null);
  std::optional<Date_time> date = parse_date_time(string_argument(args, 0));
  const std::string_view unit = string_argument(args, 1);
  const bool month = equals_ignoring_case(unit, "month");
  if (!date || (!month && !equals_ignoring_case(unit, "year")))
    return null_result(is_null);
  const Civil_date civil = civil_from_days(date->days);
  date->days = days_from_civil(civil.year, month ? civil.month : 1, 1);
  date->seconds = 0;
  *length = format_date_time(*date, result);
  return result;
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_GENERALISE_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
