// Integer and date noise, random and keyed, and dates shifted per subject,
// through the stand-in host's SQL over many rows.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/calendar.h"
#include "sql_session.h"

namespace veilix_test {
namespace {

using veilix::civil_from_days;
using veilix::days_from_civil;

// Builds SELECT statements over SEQUENCE(n) or a CSV file, runs them through the fixture's SQL
// session and compares each result row with the input at the same position, so row order matters
// throughout. Integer results are compared directly; date texts are first turned into seconds, so
// that an offset is a plain subtraction. The large tests check bounds, means and the spread of
// values, while the tables of edge cases compare single values, with nullopt standing for NULL.
// Keyed calls name one of two keys that the fixture loads before each test.
constexpr int ROWS = 10000;
constexpr int64_t DAY = 86400;  // seconds

/* Seconds since 1970-01-01 of a `YYYY-MM-DD[ hh:mm:ss]` text. */
int64_t seconds_of(const std::string &text) {
  // The fields are cut at fixed positions, so the year must have four digits and the month and day
  // two each, as date_text() writes them.
  const int64_t days = days_from_civil(std::stoll(text.substr(0, 4)),
                                       std::stoul(text.substr(5, 2)),
                                       std::stoul(text.substr(8, 2)));
  int64_t seconds = 0;
  // Only a text of exactly 19 characters has its time read; any other length counts as midnight.
  // For example "08:15:42" adds 8 * 3600 + 15 * 60 + 42 = 29742 seconds.
  if (text.size() == 19)
    seconds = std::stoll(text.substr(11, 2)) * 3600 +
              std::stoll(text.substr(14, 2)) * 60 + std::stoll(text.substr(17));
  return days * DAY + seconds;
}

std::string date_text(int64_t days) {
  const veilix::Civil_date c = civil_from_days(days);
  char out[40];
  // Zero padding keeps every field at the position where seconds_of() cuts it.
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u",
                static_cast<long long>(c.year), c.month, c.day);
  return out;
}

/* Pearson's correlation of two series of one length. */
double correlation(const std::vector<double> &x, const std::vector<double> &y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    syy += y[i] * y[i];
    sxy += x[i] * y[i];
  }
  // Works from the running sums, without a second pass for the means. For x = 1, 2, 3 and y = 2,
  // 4, 6 the numerator is 3 * 28 - 6 * 12 = 12 and the root is sqrt(6 * 24) = 12, giving 1. A
  // constant series gives 0 / 0, a NaN, which fails the EXPECT_LT checks of the callers.
  return (n * sxy - sx * sy) /
         std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
}

// GoogleTest builds a new fixture for each TEST_F, so every test has its own host with both keys
// loaded, and no test depends on what another one left behind.
class NoiseTest : public ::testing::Test {
 protected:
  NoiseTest() {
    sql_.load_key(COUNTING_KEY, "k");
    sql_.load_key(OTHER_KEY, "j");
  }
  /* The first column of every row, as integers (NULL fails the test). */
  std::vector<int64_t> integers(const std::string &sql) {
    std::vector<int64_t> out;
    for (const auto &row : sql_.rows(sql)) {
      EXPECT_TRUE(row[0].has_value()) << sql;
      // A NULL is stored as 0 after the failed expectation, so that later rows keep their
      // positions and callers can still index by row.
      out.push_back(row[0] ? std::stoll(*row[0]) : 0);
    }
    // Without this check, a statement that returns nothing would let a caller's loop over the
    // values pass without testing anything.
    EXPECT_FALSE(out.empty()) << sql;
    return out;
  }
  // The text counterpart of integers(). It does not check for an empty result, so the caller's own
  // comparison has to notice one.
  std::vector<std::string> texts(const std::string &sql) {
    std::vector<std::string> out;
    for (const auto &row : sql_.rows(sql)) {
      EXPECT_TRUE(row[0].has_value()) << sql;
      out.push_back(row[0].value_or(""));
    }
    return out;
  }

  // The first list is created with RETURNS STRING and the second with RETURNS INTEGER. The date
  // functions belong in the first, since their results are read as date texts.
  Sql_session sql_{{"gen_noise_date", "pseudo_noise_date", "pseudo_date_shift"},
                   {"gen_noise", "pseudo_noise"}};
};

TEST_F(NoiseTest, IntegerNoiseStaysWithinItsRatioAndKeepsTheMean) {
  const std::string seq = " FROM SEQUENCE(" + std::to_string(ROWS) + ")";
  for (const char *call : {"gen_noise(n, 10)", "pseudo_noise(n, 10, 'k')"}) {
    const std::vector<int64_t> got =
        integers(std::string("SELECT ") + call + seq);
    ASSERT_EQ(got.size(), size_t{ROWS}) << call;
    double sum = 0, input_sum = 0;
    for (int64_t n = 1; n <= ROWS; ++n) {
      const int64_t v = got[n - 1];
      // The integer division is part of the rule: the bound is cut to a whole number, so n = 19
      // may move by 1 at most and n = 1 to 9 must come back unchanged.
      ASSERT_LE(std::llabs(v - n), n / 10) << call << " n=" << n;
      sum += static_cast<double>(v);
      input_sum += static_cast<double>(n);
    }
    // The inputs sum to 50,005,000, so the sums may differ by 500,050. For uniform offsets the
    // standard deviation of the difference is about 33,000, which leaves a margin of some 15
    // deviations against chance failures.
    EXPECT_LT(std::fabs(sum - input_sum), 0.01 * input_sum) << call;
  }
  // Every integer of the bound is drawn, negative values included, and
  // nothing past it.
  for (const char *call : {"gen_noise(10, 50)", "gen_noise(-10, 50)"}) {
    const std::vector<int64_t> got =
        integers(std::string("SELECT ") + call + " FROM SEQUENCE(2000)");
    const std::set<int64_t> seen(got.begin(), got.end());
    // "gen_noise(" is 10 characters long, so index 10 is the first character of the argument, a
    // minus sign for the negative base.
    const int64_t base = call[10] == '-' ? -10 : 10;
    std::set<int64_t> want;
    // 50 % of 10 is 5, so the values wanted are 5 to 15, or -15 to -5. With 2000 draws over 11
    // values, the chance that a uniform draw misses one of them is negligible.
    for (int64_t v = base - 5; v <= base + 5; ++v) want.insert(v);
    EXPECT_EQ(seen, want) << call;
  }
  // gen_noise(1000, 10) keeps 1000 as its mean within 1 %.
  const std::vector<int64_t> flat =
      integers("SELECT gen_noise(1000, 10)" + seq);
  double sum = 0;
  for (int64_t v : flat) {
    ASSERT_GE(v, 900);
    ASSERT_LE(v, 1100);
    sum += static_cast<double>(v);
  }
  // The mean of 10,000 uniform offsets within 100 has a standard error of about 0.58, so a
  // tolerance of 10 is wide enough not to fail by chance.
  EXPECT_LT(std::fabs(sum / ROWS - 1000), 10);
}

TEST_F(NoiseTest, IntegerNoiseEdges) {
  struct Case {
    const char *call;
    std::optional<std::string> want;
  };
  // Ratios outside 0 to 100 and an unknown key name give NULL, not a failed statement. The pinned
  // keyed result, 1000 + 56, depends on the bytes of the key loaded as 'k' as well as on the
  // algorithm.
  for (const Case &c : {
           Case{"gen_noise(1234, 0)", "1234"},
           Case{"gen_noise(9, 10)", "9"},  // a bound below 1 rounds to 0
           Case{"gen_noise(0, 100)", "0"},
           Case{"pseudo_noise(1234, 0, 'k')", "1234"},
           Case{"gen_noise(5, 101)", std::nullopt},
           Case{"gen_noise(5, -1)", std::nullopt},
           Case{"pseudo_noise(5, 101, 'k')", std::nullopt},
           Case{"pseudo_noise(5, 10, 'nokey')", std::nullopt},
           // Fixed: stored noisy values must not change between releases.
           Case{"pseudo_noise(1000, 10, 'k')", "1056"},
       })
    EXPECT_EQ(sql_.one(std::string("SELECT ") + c.call), c.want) << c.call;
  // Past the 64-bit range a value is NULL, never wrapped: with a ratio of
  // 100 % a value keeps its sign.
  for (const char *value : {"9223372036854775807", "-9223372036854775808",
                            "-9223372036854775807", "4611686018427387904"})
    for (const std::string &call :
         {std::string("gen_noise(") + value + ", 100)",
          std::string("pseudo_noise(") + value + ", 100, 'k')"})
      for (const auto &row :
           sql_.rows("SELECT " + call + " FROM SEQUENCE(200)")) {
        // NULL is a correct answer here: at the very end of the range, any offset away from zero
        // leaves the 64-bit integers.
        if (!row[0]) continue;
        const long long got = std::stoll(*row[0]);
        // A wrapped sum would show up as a change of sign. Zero is allowed for both signs, because
        // an offset of 100 % can cancel the value exactly.
        EXPECT_TRUE(value[0] == '-' ? got <= 0 : got >= 0)
            << call << " " << got;
      }
}

TEST_F(NoiseTest, KeyedNoiseIsTheSameInEveryRunAndAnotherUnderAnotherKey) {
  const std::string seq = " FROM SEQUENCE(" + std::to_string(ROWS) + ")";
  for (const std::string call :
       {"pseudo_noise(n, 10, '", "pseudo_noise_date('2024-02-29', n, '"}) {
    // Each call text ends inside an open quote, so this lambda appends the key name and the
    // closing quote and parenthesis, as in pseudo_noise(n, 10, 'k').
    const auto run = [&](const char *key) {
      std::string sql = "SELECT ";
      sql += call;
      sql += key;
      sql += "')";
      sql += seq;
      return sql_.rows(sql);
    };
    const auto first = run("k"), again = run("k"), other = run("j");
    ASSERT_EQ(first.size(), size_t{ROWS});
    EXPECT_EQ(first, again) << call;
    int same = 0;
    for (int i = 0; i < ROWS; ++i) same += first[i] == other[i];
    // Some rows agree under both keys by necessity or chance: pseudo_noise cannot move n = 1 to 9
    // at all, and n = 10 to 19 has only three possible offsets. So the test limits the matches to
    // fewer than 1000 and does not demand none.
    EXPECT_LT(same, ROWS / 10) << call;
  }
}

TEST_F(NoiseTest, DateNoiseStaysWithinItsDaysAndKeepsTheMean) {
  struct Case {
    std::string call;
    const char *input;  // the date of every row; null: the file's dates
    int64_t bound_seconds;
    bool every_day;  // a date: every whole day of the bound is drawn
  };
  std::string csv = "d\n";
  std::vector<std::string> file_dates;
  for (int i = 0; i < ROWS; ++i) {
    // Steps of three days from 1990-01-01 spread the 10,000 dates over some 82 years, across many
    // month ends and leap days. The list is kept in file order to pair with the result rows.
    file_dates.push_back(
        date_text(days_from_civil(1990, 1, 1) + int64_t{3} * i));
    csv += file_dates.back() + "\n";
  }
  const std::string file = sql_.csv(csv);
  for (const Case &c : {
           Case{"gen_noise_date('2024-02-29', 30) FROM SEQUENCE(10000)",
                "2024-02-29", 30 * DAY, true},
           Case{"gen_noise_date('2024-02-29 12:00:00', 2) FROM SEQUENCE(10000)",
                "2024-02-29 12:00:00", 2 * DAY, false},
           Case{"pseudo_noise_date(d, 30, 'k') FROM '" + file + "'", nullptr,
                30 * DAY, true},
       }) {
    const auto results = sql_.rows("SELECT " + c.call);
    const std::vector<std::string> inputs =
        c.input != nullptr ? std::vector<std::string>(ROWS, c.input)
                           : file_dates;
    // The SEQUENCE calls above spell out 10000, so they must change together with ROWS. The loop
    // below also relies on this size when it indexes the results.
    ASSERT_EQ(results.size(), size_t{ROWS}) << c.call;
    double sum = 0;
    std::set<int64_t> offsets;
    for (int i = 0; i < ROWS; ++i) {
      ASSERT_TRUE(results[i][0].has_value()) << c.call;
      // Equal length means that a date stays a date and a date with time keeps its time.
      // seconds_of() would read a text of another length as midnight and hide the difference.
      ASSERT_EQ(results[i][0]->size(), inputs[i].size()) << c.call;
      const int64_t offset = seconds_of(*results[i][0]) - seconds_of(inputs[i]);
      ASSERT_LE(std::llabs(offset), c.bound_seconds) << c.call;
      offsets.insert(offset);
      sum += static_cast<double>(offset);
    }
    // The mean offset is 0 within 3 % of the bound (the standard error of
    // the mean of 10,000 uniform offsets is 0.58 % of it).
    EXPECT_LT(std::fabs(sum / ROWS), 0.03 * c.bound_seconds) << c.call;
    if (c.every_day) {
      // A bound of 30 days allows 2 * 30 + 1 = 61 whole-day offsets, 0 included. As the bound was
      // checked above and these texts carry no time, 61 distinct offsets means that each one
      // occurred.
      EXPECT_EQ(offsets.size(), 61u) << c.call;
    }
  }
}

TEST_F(NoiseTest, DateNoiseEdges) {
  struct Case {
    const char *call;
    std::optional<std::string> want;
  };
  // A day that does not exist, such as 2023-02-29, is NULL and is not moved to a neighbouring
  // date. The pinned keyed result lies exactly 30 days after the input, so the end of the bound
  // itself can be drawn.
  for (const Case &c : {
           Case{"gen_noise_date('2024-02-29', 0)", "2024-02-29"},
           Case{"gen_noise_date('2024-02-29 10:20:30', 0)",
                "2024-02-29 10:20:30"},
           Case{"gen_noise_date('2023-02-29', 3)", std::nullopt},
           Case{"gen_noise_date('yesterday', 3)", std::nullopt},
           Case{"gen_noise_date('2024-02-29', -1)", std::nullopt},
           Case{"gen_noise_date('2024-02-29', 3652059)", std::nullopt},
           Case{"pseudo_noise_date('2024-02-29', 30, 'k')", "2024-03-30"},
           Case{"pseudo_noise_date('2024-02-29', 30, 'nokey')", std::nullopt},
       })
    EXPECT_EQ(sql_.one(std::string("SELECT ") + c.call), c.want) << c.call;
  // Near the last year the text can hold, a date moved past it is NULL.
  for (const auto &row :
       sql_.rows("SELECT gen_noise_date('9999-12-31', 5) FROM SEQUENCE(100)"))
    if (row[0]) {
      // Five days back from 9999-12-31 is 9999-12-26, so whatever is not NULL must still lie in
      // that December.
      EXPECT_EQ(row[0]->substr(0, 8), "9999-12-") << *row[0];
    }
}

/* 1,000 subjects with three dates each (a leap day, a month end, a time of
 * day among them), each shifted by the subject's offset. */
TEST_F(NoiseTest, ShiftKeepsEverySubjectsIntervalsWithIndependentOffsets) {
  constexpr int SUBJECTS = 1000;
  constexpr int64_t DAYS = 30;
  std::string csv = "id,admitted,discharged,follow_up\n";
  std::vector<std::vector<std::string>> dates;
  for (int id = 1; id <= SUBJECTS; ++id) {
    // Admissions run from 2024-01-15 to 2024-03-14, across the end of January and the leap day.
    // Subject 7, for example, gets 2024-01-22, 2024-01-29 and 2025-01-22 07:15:42.
    const int64_t first = days_from_civil(2024, 1, 15) + id % 60;
    const std::vector<std::string> row = {
        date_text(first), date_text(first + id % 45),
        date_text(first + 366) + " 0" + std::to_string(id % 10) + ":15:42"};
    csv +=
        std::to_string(id) + "," + row[0] + "," + row[1] + "," + row[2] + "\n";
    dates.push_back(row);
  }
  const std::string file = sql_.csv(csv);
  // The three columns share subject, bound and key and differ only in the date, so got[i][d] lines
  // up with dates[i][d].
  const auto shifted = [&](const char *key) {
    return sql_.rows(std::string("SELECT ") +
                     "pseudo_date_shift(admitted, id, 30, '" + key + "'), " +
                     "pseudo_date_shift(discharged, id, 30, '" + key + "'), " +
                     "pseudo_date_shift(follow_up, id, 30, '" + key + "') " +
                     "FROM '" + file + "'");
  };
  const auto got = shifted("k");
  ASSERT_EQ(got.size(), size_t{SUBJECTS});
  std::vector<double> ids, offsets;
  std::map<int64_t, int> counts;
  for (int i = 0; i < SUBJECTS; ++i) {
    int64_t offset = 0;
    for (int d = 0; d < 3; ++d) {
      ASSERT_TRUE(got[i][d].has_value()) << "subject " << i + 1;
      const int64_t moved = seconds_of(*got[i][d]) - seconds_of(dates[i][d]);
      // A shift moves by whole days, so the time of day of the follow-up must survive unchanged.
      ASSERT_EQ(moved % DAY, 0) << *got[i][d];
      if (d == 0) offset = moved / DAY;
      // The same offset for every date of the subject: intervals exact.
      ASSERT_EQ(moved / DAY, offset) << "subject " << i + 1 << " date " << d;
    }
    ASSERT_NE(offset, 0) << "subject " << i + 1;
    ASSERT_LE(std::llabs(offset), DAYS) << "subject " << i + 1;
    ids.push_back(i + 1);
    offsets.push_back(static_cast<double>(offset));
    ++counts[offset];
  }
  // Zero and anything past 30 days were ruled out row by row, so 60 distinct offsets are exactly
  // -30 to -1 and 1 to 30.
  EXPECT_EQ(counts.size(), size_t{2 * DAYS}) << "every offset but 0 occurs";
  // Offsets do not follow the subjects' order, nor each other.
  EXPECT_LT(std::fabs(correlation(ids, offsets)), 0.1);
  // Pairs each subject's offset with that of the next subject. For independent offsets the
  // correlation has a standard error near 0.03, so 0.1 leaves about three of them.
  const std::vector<double> next(offsets.begin() + 1, offsets.end());
  const std::vector<double> previous(offsets.begin(), offsets.end() - 1);
  EXPECT_LT(std::fabs(correlation(previous, next)), 0.1);

  const auto other = shifted("j");
  int same = 0;
  // With 60 possible offsets, two unrelated keys agree on about one subject in 60, or 17 of the
  // 1000, well below the limit of 100.
  for (int i = 0; i < SUBJECTS; ++i) same += other[i][0] == got[i][0];
  EXPECT_LT(same, SUBJECTS / 10) << "another key gives other offsets";
  EXPECT_EQ(shifted("k"), got) << "the same in every run";
}

TEST_F(NoiseTest, ShiftEdges) {
  struct Case {
    const char *call;
    std::optional<std::string> want;
  };
  // Subject 1 has the offset -3 in all three pinned results, whether given as a number or as text,
  // and with or without a time. A bound of 0 is NULL, as it leaves no offset other than 0 to
  // choose.
  for (const Case &c : {
           // An integer subject is its decimal text.
           Case{"pseudo_date_shift('2024-02-29', 1, 30, 'k')", "2024-02-26"},
           Case{"pseudo_date_shift('2024-02-29', '1', 30, 'k')", "2024-02-26"},
           Case{"pseudo_date_shift('2024-03-01 08:00:00', '1', 30, 'k')",
                "2024-02-27 08:00:00"},
           Case{"pseudo_date_shift('2024-02-29', 'x', 0, 'k')", std::nullopt},
           Case{"pseudo_date_shift('2024-02-29', 'x', -5, 'k')", std::nullopt},
           Case{"pseudo_date_shift('2024-02-30', 'x', 5, 'k')", std::nullopt},
           Case{"pseudo_date_shift('2024-02-29', 'x', 5, 'nokey')",
                std::nullopt},
       })
    EXPECT_EQ(sql_.one(std::string("SELECT ") + c.call), c.want) << c.call;
  // With one day either way, both occur and the date never stays.
  std::set<std::string> seen;
  // Each n is a different subject, which is what varies the offset here: date, bound and key stay
  // the same.
  for (const std::string &d : texts("SELECT pseudo_date_shift('2024-03-01', "
                                    "n, 1, 'k') FROM SEQUENCE(200)"))
    seen.insert(d);
  EXPECT_EQ(seen, (std::set<std::string>{"2024-02-29", "2024-03-02"}));
}

// A wrong argument type or count fails the whole statement with a message, whereas the bad values
// in the edge tests above give NULL. A quoted number such as '3' counts as a string and is a type
// mismatch.
TEST_F(NoiseTest, ArgumentsAreCheckedAtTheStart) {
  struct Reject {
    const char *call;
    const char *message;
  };
  for (const Reject &r : {
           Reject{"gen_noise('1', 10)",
                  "GEN_NOISE: Error: Argument type mismatch"},
           Reject{"gen_noise(1, 10, 'k')",
                  "GEN_NOISE: Error: Too many arguments"},
           Reject{"pseudo_noise(1, 10)",
                  "PSEUDO_NOISE: Error: Missing required arguments"},
           Reject{"gen_noise_date('2024-01-01', '3')",
                  "GEN_NOISE_DATE: Error: Argument type mismatch"},
           Reject{"pseudo_noise_date('2024-01-01', 3)",
                  "PSEUDO_NOISE_DATE: Error: Missing required arguments"},
           Reject{"pseudo_date_shift('2024-01-01', 's', '3', 'k')",
                  "PSEUDO_DATE_SHIFT: Error: Argument type mismatch"},
           Reject{"pseudo_date_shift('2024-01-01', 7, 3)",
                  "PSEUDO_DATE_SHIFT: Error: Missing required arguments"},
       })
    EXPECT_NE(sql_.error_of(std::string("SELECT ") + r.call).find(r.message),
              std::string::npos)
        << r.call << ": " << sql_.error_of(std::string("SELECT ") + r.call);
}

}  // namespace
}  // namespace veilix_test
