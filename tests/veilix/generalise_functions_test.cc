// mask_range and mask_date through the stand-in host's SQL.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql_session.h"

namespace veilix_test {
namespace {

struct Case {
  const char *call;
  std::optional<std::string> want;  // nullopt: NULL
};

class GeneraliseTest : public ::testing::Test {
 protected:
  // Comparing optionals keeps SQL NULL apart from an empty string, and the call's text names the
  // case that failed.
  void expect_all(std::initializer_list<Case> cases) {
    for (const Case &c : cases)
      EXPECT_EQ(sql_.one(std::string("SELECT ") + c.call), c.want) << c.call;
  }
  Sql_session sql_{{"mask_range", "mask_date"}, {}};
};

// The lower end is the value divided by the step, rounded down, times the step: -11 with step 10
// gives -2 and so [-20,-10), where rounding toward zero would start at -10. A multiple of the step
// opens its own range. A step of zero or less gives NULL.
TEST_F(GeneraliseTest, RangeIsTheStepThatHoldsTheValueFlooredBelowZero) {
  expect_all({
      {"mask_range(34, 10)", "[30,40)"},
      {"mask_range(30, 10)", "[30,40)"},
      {"mask_range(39, 10)", "[30,40)"},
      {"mask_range(0, 10)", "[0,10)"},
      {"mask_range(-3, 10)", "[-10,0)"},
      {"mask_range(-10, 10)", "[-10,0)"},
      {"mask_range(-11, 10)", "[-20,-10)"},
      {"mask_range(7, 1)", "[7,8)"},
      // The ends may pass the 64-bit limits; the text holds them exactly.
      {"mask_range(9223372036854775807, 10)",
       "[9223372036854775800,9223372036854775810)"},
      {"mask_range(-9223372036854775808, 3)",
       "[-9223372036854775809,-9223372036854775806)"},
      {"mask_range(5, 9223372036854775807)", "[0,9223372036854775807)"},
      {"mask_range(5, 0)", std::nullopt},
      {"mask_range(5, -10)", std::nullopt},
  });
  // The quoted '34' is text, which fails the whole statement, unlike a bad step, which gives NULL.
  EXPECT_NE(sql_.error_of("SELECT mask_range('34', 10)")
                .find("MASK_RANGE: Error: Argument type mismatch"),
            std::string::npos);
}

// The unit is matched in any letter case, and a time part stays in the result as 00:00:00. An
// unknown unit or a day the calendar lacks gives NULL: 2024-02-29 is accepted, 2023-02-29 is not.
TEST_F(GeneraliseTest, DateBecomesTheFirstDayOfItsMonthOrYear) {
  expect_all({
      {"mask_date('2026-03-17', 'month')", "2026-03-01"},
      {"mask_date('2026-03-17', 'year')", "2026-01-01"},
      {"mask_date('2024-02-29', 'MONTH')", "2024-02-01"},
      {"mask_date('2026-12-31 23:59:59', 'Year')", "2026-01-01 00:00:00"},
      {"mask_date('2026-12-31 23:59:59', 'month')", "2026-12-01 00:00:00"},
      {"mask_date('0001-01-01', 'year')", "0001-01-01"},
      {"mask_date('2026-03-17', 'week')", std::nullopt},
      {"mask_date('2026-03-17', '')", std::nullopt},
      {"mask_date('2023-02-29', 'month')", std::nullopt},
      {"mask_date('17.03.2026', 'month')", std::nullopt},
      {"mask_date(NULL, 'month')", std::nullopt},
  });
}

}  // namespace
}  // namespace veilix_test
