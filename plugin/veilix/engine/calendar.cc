/*
 * Converts between the two text forms and a day count with seconds, and moves such values by days
 * or seconds. Parsing checks the layout before the numbers, so the day conversion only sees dates
 * that exist. Moves are plain arithmetic on the count: add_seconds splits off whole days for
 * add_days, then carries the rest into the time of day.
 */
#include "calendar.h"

namespace veilix {

namespace {

bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must be 1..12, as it indexes the table; parse_date_time tests it before calling.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned DAYS[12] = {31, 28, 31, 30, 31, 30,
                                        31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

/* The `width` decimal digits at `text`, or -1 if one is not a digit. */
int64_t digits(std::string_view text, size_t at, size_t width) {
  int64_t value = 0;
  for (size_t i = at; i < at + width; ++i) {
    // A sign or a blank also ends here; -1 then fails the caller's range check.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Fills from the right, padding with zeros: 7 in width 2 gives "07". Returns the position after
// the field, where the next separator goes. Needs a value that is not negative.
char *decimal(int64_t value, size_t width, char *out) {
  for (size_t i = width; i-- > 0; value /= 10)
    out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

// Division in C++ rounds towards zero; this rounds down, so -1 over 86400 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::optional<Date_time> parse_date_time(std::string_view text) {
  if (text.size() != DATE_LENGTH && text.size() != DATE_TIME_LENGTH)
    return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const int64_t year = digits(text, 0, 4);
  const int64_t month = digits(text, 5, 2);
  const int64_t day = digits(text, 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)))
    return std::nullopt;
  Date_time value;
  value.days = days_from_civil(year, static_cast<unsigned>(month),
                               static_cast<unsigned>(day));
  if (text.size() == DATE_LENGTH) return value;
  if (text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const int64_t hour = digits(text, 11, 2);
  const int64_t minute = digits(text, 14, 2);
  const int64_t second = digits(text, 17, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return std::nullopt;
  value.seconds = hour * 3600 + minute * 60 + second;
  value.has_time = true;
  return value;
}

size_t format_date_time(const Date_time &value, char *out) {
  const Civil_date date = civil_from_days(value.days);
  char *p = decimal(date.year, 4, out);
  *p++ = '-';
  p = decimal(date.month, 2, p);
  *p++ = '-';
  p = decimal(date.day, 2, p);
  if (!value.has_time) return DATE_LENGTH;
  *p++ = ' ';
  p = decimal(value.seconds / 3600, 2, p);
  *p++ = ':';
  p = decimal(value.seconds / 60 % 60, 2, p);
  *p++ = ':';
  decimal(value.seconds % 60, 2, p);
  return DATE_TIME_LENGTH;
}

std::optional<Date_time> add_days(const Date_time &value, int64_t days) {
  // Both stay far from the 64-bit limits: |days| is checked first.
  if (days < FIRST_DAY - LAST_DAY || days > LAST_DAY - FIRST_DAY)
    return std::nullopt;
  Date_time moved = value;
  moved.days += days;
  // The first check bounds only the shift: one day after LAST_DAY passes it and is refused here.
  if (moved.days < FIRST_DAY || moved.days > LAST_DAY) return std::nullopt;
  return moved;
}

std::optional<Date_time> add_seconds(const Date_time &value, int64_t seconds) {
  // Rounding down keeps the rest in 0..86399: -1 second from 2024-03-01 is -1 day and 86399
  // seconds, giving 2024-02-29 23:59:59.
  const int64_t whole_days = floor_div(seconds, SECONDS_PER_DAY);
  const int64_t rest = seconds - whole_days * SECONDS_PER_DAY;
  std::optional<Date_time> moved = add_days(value, whole_days);
  if (!moved || rest == 0) return moved;
  moved->seconds += rest;
  moved->has_time = true;
  // Both parts are below one day, so a single carry is enough: 86399 + 2 becomes second 1 of the
  // next day.
  if (moved->seconds >= SECONDS_PER_DAY) {
    moved->seconds -= SECONDS_PER_DAY;
    if (++moved->days > LAST_DAY) return std::nullopt;
  }
  return moved;
}

}  // namespace veilix
