/* Dates and times of day as the date functions of veilix read and write
 * them: `YYYY-MM-DD` or `YYYY-MM-DD hh:mm:ss`, in the proleptic Gregorian
 * calendar, years 0001 to 9999, with no time zone and no locale. A date is
 * counted in days since 1970-01-01 (negative before it), so that moving a
 * date is adding to a number: leap days and month ends fall out of the
 * conversion, never out of a rule about months.
 *
 * Pure functions, no state: safe from any thread.
 */
#ifndef VEILIX_ENGINE_CALENDAR_H
#define VEILIX_ENGINE_CALENDAR_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace veilix {

struct Civil_date {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

/* Days since 1970-01-01 of a civil date (any year; the month and day must
 * be valid for it). */
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

/* The civil date of a day count (the inverse of days_from_civil). */
constexpr Civil_date civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 +
                                day_of_era / 36524 - day_of_era / 146096) /
                               365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month =
      shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2), month,
          day};
}

/* The first and the last day that the text form can hold. */
inline constexpr int64_t FIRST_DAY = days_from_civil(1, 1, 1);
inline constexpr int64_t LAST_DAY = days_from_civil(9999, 12, 31);
inline constexpr int64_t SECONDS_PER_DAY = 86400;

/* A date, with or without a time of day. */
struct Date_time {
  int64_t days = 0;     // since 1970-01-01, FIRST_DAY..LAST_DAY
  int64_t seconds = 0;  // into the day, 0..86399; 0 without a time
  bool has_time = false;

  bool operator==(const Date_time &) const = default;
};

/* Byte lengths of the two text forms. */
inline constexpr size_t DATE_LENGTH = 10;
inline constexpr size_t DATE_TIME_LENGTH = 19;

/* The value of `YYYY-MM-DD` or `YYYY-MM-DD hh:mm:ss`; nullopt for any other
 * text: another layout, a sign or a blank, year 0000, a month or day that
 * the calendar does not have (2023-02-29), an hour above 23, a minute or
 * second above 59. */
std::optional<Date_time> parse_date_time(std::string_view text);

/* Writes the text form (DATE_LENGTH or DATE_TIME_LENGTH bytes, no
 * terminator) and returns its length. Requires days in FIRST_DAY..LAST_DAY
 * and seconds in 0..86399. */
size_t format_date_time(const Date_time &value, char *out);

/* The value moved by `days` whole days (the time of day stays); nullopt
 * when the result leaves FIRST_DAY..LAST_DAY. */
std::optional<Date_time> add_days(const Date_time &value, int64_t days);

/* The value moved by `seconds`; nullopt when the result leaves the years
 * the text form holds. A value without a time of day has one afterwards
 * only if the move is not a whole number of days. */
std::optional<Date_time> add_seconds(const Date_time &value, int64_t seconds);

}  // namespace veilix

#endif
