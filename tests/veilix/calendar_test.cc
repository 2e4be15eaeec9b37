/*
 * Checks calendar arithmetic over the years 1 to 9999: day counts against civil dates, the parser
 * against accepted and refused texts, and moves by days or seconds. The two helpers turn results
 * back into text, so most expectations on moves compare strings and exercise parser, arithmetic
 * and formatter together. A move that leaves the supported years must give an empty optional, not
 * a wrapped or clamped date.
 */
#include "engine/calendar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veilix {
namespace {

std::string text(const Date_time &value) {
  // The string is built from the length the formatter returns, so the buffer needs no terminating
  // zero.
  char out[DATE_TIME_LENGTH];
  return std::string(out, format_date_time(value, out));
}

std::optional<std::string> moved(const char *from, int64_t days) {
  const std::optional<Date_time> value = parse_date_time(from);
  EXPECT_TRUE(value.has_value()) << from;
  const std::optional<Date_time> result = add_days(*value, days);
  return result ? std::optional(text(*result)) : std::nullopt;
}

TEST(Calendar, EveryDayOfYears1To9999RoundTripsThroughItsCount) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 9999 * 365 days plus 2424 leap days (2499 - 99 + 24) gives 3652059.
  EXPECT_EQ(LAST_DAY - FIRST_DAY + 1, 3652059);  // 9999 years of 365.2425
  // Walking day by day: each count gives the next calendar day.
  Civil_date previous = civil_from_days(FIRST_DAY);
  EXPECT_EQ(previous.year, 1);
  for (int64_t d = FIRST_DAY + 1; d <= LAST_DAY; ++d) {
    const Civil_date c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    const bool next_in_month = c.year == previous.year &&
                               c.month == previous.month &&
                               c.day == previous.day + 1;
    const bool first_of_month =
        c.day == 1 &&
        ((c.year == previous.year && c.month == previous.month + 1) ||
         (c.year == previous.year + 1 && c.month == 1 && previous.month == 12));
    // Together with the round trip above, this proves that no day is skipped or repeated, since
    // each step must be the next day of a month or the first of the following one.
    ASSERT_TRUE(next_in_month || first_of_month) << d;
    previous = c;
  }
  EXPECT_EQ(previous.year, 9999);
  EXPECT_EQ(previous.month, 12u);
  EXPECT_EQ(previous.day, 31u);
}

TEST(Calendar, TextsOfOtherLayoutsOrImpossibleDatesAreNotDates) {
  for (const char *good : {"2024-02-29", "2000-02-29", "0001-01-01",
                           "9999-12-31 23:59:59", "2026-04-30 00:00:00"}) {
    const std::optional<Date_time> value = parse_date_time(good);
    ASSERT_TRUE(value.has_value()) << good;
    // The same text must come back, so a value remembers whether it had a time: midnight written
    // out stays written out.
    EXPECT_EQ(text(*value), good);
  }
  for (const char *bad :
       {"2023-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10",
        "2026-01-00", "0000-01-01", "2026-1-01", "2026/01/01", "+026-01-01",
        "2026-01-01T10:00:00", "2026-01-01 24:00:00", "2026-01-01 10:60:00",
        "2026-01-01 10:00:60", "2026-01-01 10:00", "2026-01-01 ", " 2026-01-01",
        "", "20260101"})
    EXPECT_FALSE(parse_date_time(bad).has_value()) << bad;
}

TEST(Calendar, MovesAreCalendarArithmetic) {
  struct Case {
    const char *from;
    int64_t days;
    std::optional<std::string> want;
  } cases[] = {
      {"2024-02-28", 1, "2024-02-29"},
      {"2024-02-29", 1, "2024-03-01"},
      {"2023-02-28", 1, "2023-03-01"},
      {"2024-03-01", -1, "2024-02-29"},
      {"2024-02-29", 365, "2025-02-28"},
      {"2024-02-29", 366, "2025-03-01"},
      {"2026-01-31", 30, "2026-03-02"},
      {"2026-12-31 23:59:59", 1, "2027-01-01 23:59:59"},
      {"1970-01-01", -1, "1969-12-31"},
      {"0001-01-01", 0, "0001-01-01"},
      {"0001-01-01", -1, std::nullopt},
      {"9999-12-31", 1, std::nullopt},
      {"9999-12-31", -3652058, "0001-01-01"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(moved(c.from, c.days), c.want) << c.from << " + " << c.days;

  const Date_time noon = *parse_date_time("2024-02-28 12:00:00");
  // A day and a half from noon on the 28th passes the leap day and ends at midnight.
  EXPECT_EQ(text(*add_seconds(noon, 86400 + 43200)), "2024-03-01 00:00:00");
  // 43200 seconds back is midnight of the 28th; one more falls into the 27th.
  EXPECT_EQ(text(*add_seconds(noon, -43201)), "2024-02-27 23:59:59");
  EXPECT_FALSE(add_seconds(*parse_date_time("9999-12-31 23:59:59"), 1));
  EXPECT_FALSE(add_seconds(*parse_date_time("0001-01-01 00:00:00"), -1));
}

}  // namespace
}  // namespace veilix
