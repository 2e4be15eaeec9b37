/* veilix through the stand-in host's SQL: install and uninstall, every
 * function refused while the plug-in is not installed, masking with
 * constant arguments and with values from a CSV file (which the host does
 * not know at statement start), character sets, and the random functions
 * over many rows. */
#include "host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// The part of the refusal that is the same for all functions. The tests put the function's name in
// upper case and ": Error: " before it.
const char *const NOT_INSTALLED =
    "This function requires veilix plugin which is not installed. Please "
    "install veilix plugin and try again.";

// The flag picks INTEGER or STRING in the CREATE FUNCTION statement.
const std::map<std::string, bool> FUNCTIONS = {  // name -> returns integer
    {"mask_inner", false},       {"mask_outer", false},  {"mask_pan", false},
    {"mask_pan_relaxed", false}, {"mask_ssn", false},    {"gen_range", true},
    {"gen_rnd_email", false},    {"gen_rnd_pan", false}, {"gen_rnd_ssn", false},
    {"gen_rnd_us_phone", false}};

// These arguments are acceptable to each function, so a refusal can only come from the plug-in's
// absence. The names must match those in FUNCTIONS, from which the functions are created.
const std::map<std::string, std::string> VALID_CALLS = {
    {"mask_inner", "mask_inner('abcdef', 1, 2)"},
    {"mask_outer", "mask_outer('abcdef', 1, 2)"},
    {"mask_pan", "mask_pan('4111111111111111')"},
    {"mask_pan_relaxed", "mask_pan_relaxed('4111111111111111')"},
    {"mask_ssn", "mask_ssn('123-45-6789')"},
    {"gen_range", "gen_range(1, 6)"},
    {"gen_rnd_email", "gen_rnd_email()"},
    {"gen_rnd_pan", "gen_rnd_pan()"},
    {"gen_rnd_ssn", "gen_rnd_ssn()"},
    {"gen_rnd_us_phone", "gen_rnd_us_phone()"}};

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

/* A CSV file in a fresh temporary folder, removed at the end. */
class Csv_file {
 public:
  explicit Csv_file(const std::string &content) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/veilix_host_test.XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = folder;
    path_ = folder_ + "/values.csv";
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before a query opens it.
    std::ofstream(path_) << content;
  }
  ~Csv_file() {
    // The file goes first because rmdir removes only an empty folder.
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string folder_, path_;
};

// Each test gets a host of its own, with no function created and the plug-in not installed until
// the test asks for it.
class Veilix_host : public ::testing::Test {
 protected:
  Veilix_host() : host_(options()) {}
  static quarn::Host_options options() {
    quarn::Host_options o;
    o.plugin_dir = QUARN_PLUGIN_DIR;
    return o;
  }
  // Kept apart from install so that a test can create the functions while the plug-in is absent.
  void create_functions() {
    for (const auto &[name, integer] : FUNCTIONS)
      host_.query("CREATE FUNCTION " + name + " RETURNS " +
                  (integer ? "INTEGER" : "STRING") + " SONAME 'veilix.so'");
  }
  void install() { host_.query("INSTALL PLUGIN veilix SONAME 'veilix.so'"); }
  /* The single value of a one-row, one-column query. */
  quarn::Cell value(const std::string &select) {
    const quarn::Result_set r = host_.query(select);
    EXPECT_EQ(r.rows.size(), 1u) << select;
    // A result of the wrong shape gives NULL instead of an access past its end, and a wrong row
    // count has been recorded as a failure by then.
    if (r.rows.size() != 1 || r.rows[0].size() != 1) return std::nullopt;
    return r.rows[0][0];
  }
  /* The first column of every row. */
  std::vector<quarn::Cell> column(const std::string &select) {
    std::vector<quarn::Cell> cells;
    for (const auto &row : host_.query(select).rows) cells.push_back(row.at(0));
    return cells;
  }
  /* The error of a statement that must fail. */
  std::string error_of(const std::string &statement) {
    // execute returns results that carry their own ok flag and error text, which lets a failed
    // statement be examined here.
    const auto results = host_.execute(statement);
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) return "";
    EXPECT_FALSE(results[0].ok) << statement;
    return results[0].error;
  }

  quarn::Host host_;
};

TEST_F(Veilix_host, FunctionsRefuseBeforeInstallAndAfterUninstall) {
  // The functions are created once, before the plug-in, and are not created again below. The same
  // functions must refuse, work and refuse again as the plug-in comes and goes.
  create_functions();
  for (const auto &[name, call] : VALID_CALLS)
    EXPECT_THAT(error_of("SELECT " + call),
                HasSubstr(upper(name) + ": Error: " + NOT_INSTALLED))
        << "before install";
  install();
  for (const auto &[name, call] : VALID_CALLS)
    EXPECT_TRUE(value("SELECT " + call).has_value()) << call;
  host_.query("UNINSTALL PLUGIN veilix");
  for (const auto &[name, call] : VALID_CALLS)
    EXPECT_THAT(error_of("SELECT " + call),
                HasSubstr(upper(name) + ": Error: " + NOT_INSTALLED))
        << "after uninstall";
  // Installing again must make the existing functions usable without another CREATE FUNCTION.
  install();
  EXPECT_EQ(value("SELECT mask_inner('abcdef', 1, 2)"), "aXXXef");
}

/* The same masking cases with the text as a constant and as a CSV column.
 * want_constant: the value, NULL (nullopt) or an init error (prefix "!"). */
TEST_F(Veilix_host, MaskingWithConstantTextAndWithTextFromAFile) {
  install();
  create_functions();
  // Constant and column have separate expectations because a column's text is unknown at init. A
  // ten-character SSN is an init error as a constant, but a NULL in its row when it comes from the
  // file.
  struct Case {
    const char *call;  // %s stands for the text
    const char *text;
    std::optional<std::string> want_constant;
    std::optional<std::string> want_column;
  };
  // With margins 1 and 2, mask_inner keeps "a" and "ef" of "abcdef" and masks the rest, while
  // mask_outer masks just those margins. When the margins cover the text, as 2 and 1 do for "abc",
  // inner changes nothing and outer masks it all. A negative margin gives NULL. The last case
  // counts bytes: its text has 8, so 6 are masked and the final byte of a two-byte character
  // remains.
  const Case cases[] = {
      {"mask_inner(%s, 1, 2)", "abcdef", "aXXXef", "aXXXef"},
      {"mask_outer(%s, 1, 2)", "abcdef", "XbcdXX", "XbcdXX"},
      {"mask_inner(%s, 1, 2, '*')", "abcdef", "a***ef", "a***ef"},
      {"mask_inner(%s, 2, 1)", "abc", "abc", "abc"},
      {"mask_outer(%s, 2, 1)", "abc", "XXX", "XXX"},
      {"mask_inner(%s, 0, 0)", "abcdef", "XXXXXX", "XXXXXX"},
      {"mask_outer(%s, 0, 0)", "abcdef", "abcdef", "abcdef"},
      {"mask_inner(%s, -1, 1)", "abc", std::nullopt, std::nullopt},
      {"mask_inner(%s, 1, 1, 'ab')", "abc",
       "!MASK_INNER: Error: String argument width too large",
       "!MASK_INNER: Error: String argument width too large"},
      {"mask_inner(%s, '1', 2)", "abcdef",
       "!MASK_INNER: Error: Argument type mismatch",
       "!MASK_INNER: Error: Argument type mismatch"},
      {"mask_inner(%s, 1)", "abc",
       "!MASK_INNER: Error: Missing required arguments",
       "!MASK_INNER: Error: Missing required arguments"},
      {"mask_pan(%s)", "4111111111111111", "XXXXXXXXXXXX1111",
       "XXXXXXXXXXXX1111"},
      {"mask_pan(%s)", "1234", "1234", "1234"},
      {"mask_pan_relaxed(%s)", "4111111111111111", "411111XXXXXX1111",
       "411111XXXXXX1111"},
      {"mask_pan_relaxed(%s)", "0123456789", "0123456789", "0123456789"},
      {"mask_ssn(%s)", "123-45-6789", "XXX-XX-6789", "XXX-XX-6789"},
      {"mask_ssn(%s)", "12345678901", "XXX-XX-8901", "XXX-XX-8901"},
      {"mask_ssn(%s)", "123-45-678",
       "!MASK_SSN: Error: String argument width too small", std::nullopt},
      {"mask_inner(%s, 1, 1)", "r\xc3\xa9sum\xc3\xa9", "rXXXXXX\xa9",
       "rXXXXXX\xa9"},
  };
  for (const Case &c : cases) {
    char constant_call[256], column_call[256];
    // The call itself is the format string. Here %s becomes the quoted text, and for the column
    // call the bare column name t.
    std::snprintf(constant_call, sizeof constant_call, c.call,
                  ("'" + std::string(c.text) + "'").c_str());
    std::snprintf(column_call, sizeof column_call, c.call, "t");
    // The second row keeps the column a text column even when the case's
    // text is all digits (the host types such a column as integers).
    const Csv_file csv(std::string("t\n") + c.text + "\nnot a number\n");
    // Both forms run for every case, so a difference between init-time and row-time checks shows
    // up beside the same arguments.
    for (bool from_file : {false, true}) {
      const std::string select = from_file
                                     ? "SELECT " + std::string(column_call) +
                                           " FROM '" + csv.path() + "'"
                                     : "SELECT " + std::string(constant_call);
      const auto &want = from_file ? c.want_column : c.want_constant;
      // An empty optional means that NULL is expected, so it takes the other branch. The test for
      // an empty string comes before reading the first character, and substr(1) then drops the "!"
      // mark.
      if (want && !want->empty() && (*want)[0] == '!') {
        EXPECT_THAT(error_of(select), HasSubstr(want->substr(1))) << select;
      } else {
        const quarn::Result_set r = host_.query(select);
        // The file has a second filler row, so the column form gives two rows, of which only the
        // first is compared.
        ASSERT_EQ(r.rows.size(), from_file ? 2u : 1u) << select;
        EXPECT_EQ(r.rows[0][0], want) << select;
      }
    }
  }
}

TEST_F(Veilix_host, MaskingAFileGivesNullWhereTheRowCannotBeMasked) {
  install();
  create_functions();
  // "Bo" has nothing between its margins of 1 and 1 and stays as it is. The second SSN has 10
  // characters and the third 12, while the one that can be masked has 11.
  const Csv_file csv(
      "name,ssn\nAlice,923-45-6789\nBo,92-45-6789\nCarmen,923-45-67890\n");
  const auto rows =
      host_
          .query("SELECT mask_inner(name, 1, 1), mask_ssn(ssn) FROM '" +
                 csv.path() + "'")
          .rows;
  // All three rows must arrive: a text that cannot be masked gives NULL in its own cell and does
  // not end the statement or spoil the name beside it.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "AXXXe");
  EXPECT_EQ(rows[0][1], "XXX-XX-6789");
  EXPECT_EQ(rows[1][0], "Bo");
  EXPECT_EQ(rows[1][1], std::nullopt);
  EXPECT_EQ(rows[2][0], "CXXXXn");
  EXPECT_EQ(rows[2][1], std::nullopt);
}

TEST_F(Veilix_host, AColumnOfIntegersIsNotATextToMask) {
  install();
  create_functions();
  // Both cells are all digits and no text row follows, so the host types the column as integers
  // and the function refuses it at init.
  const Csv_file csv("card\n4111111111111111\n5500000000000004\n");
  EXPECT_THAT(error_of("SELECT mask_pan(card) FROM '" + csv.path() + "'"),
              HasSubstr("MASK_PAN: Error: Argument type mismatch"));
}

TEST_F(Veilix_host, ResultCharacterSets) {
  install();
  create_functions();
  // A masked text keeps the character set of its argument, here set by the _latin1 introducer. The
  // generated values have no text argument to follow and come out as latin1.
  EXPECT_EQ(value("SELECT CHARSET(mask_inner(_latin1'abc', 1, 1))"), "latin1");
  EXPECT_EQ(value("SELECT CHARSET(mask_pan('4111111111111111'))"), "utf8mb4");
  EXPECT_EQ(value("SELECT CHARSET(gen_rnd_email())"), "latin1");
  EXPECT_EQ(value("SELECT CHARSET(gen_rnd_pan())"), "latin1");
}

TEST_F(Veilix_host, RandomFunctionsOverManyRows) {
  install();
  create_functions();
  std::set<std::string> dice;
  for (const auto &cell :
       column("SELECT gen_range(1, 6) FROM SEQUENCE(1000)")) {
    ASSERT_TRUE(cell.has_value());
    dice.insert(*cell);
  }
  // Both bounds are included. The chance that a given face is missing after 1000 rolls is
  // (5/6)^1000, about 1 in 10^79, so the exact comparison is stable.
  EXPECT_EQ(dice, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));

  std::set<std::string> small;
  for (const auto &cell : column("SELECT gen_range(-3, 3) FROM SEQUENCE(1000)"))
    small.insert(cell.value());
  // From -3 to 3 there are 3 - (-3) + 1 = 7 values, zero included.
  EXPECT_EQ(small.size(), 7u);
  EXPECT_TRUE(small.count("-3") && small.count("3"));
  // A lower bound above the upper one leaves no value to draw and gives NULL, while equal bounds
  // leave exactly one.
  EXPECT_EQ(value("SELECT gen_range(7, 1)"), std::nullopt);
  EXPECT_EQ(value("SELECT gen_range(5, 5)"), "5");

  const auto emails = column("SELECT gen_rnd_email() FROM SEQUENCE(200)");
  const std::set<quarn::Cell> distinct(emails.begin(), emails.end());
  // The addresses are random, so the check leaves room for a few repeats among the 200 instead of
  // demanding none.
  EXPECT_GT(distinct.size(), 190u);
  for (const auto &e : emails) {
    ASSERT_EQ(e->size(), 25u);
    // The random part takes 5 + 1 + 7 = 13 characters, so the fixed domain starts at index 13.
    EXPECT_EQ(e->substr(13), "@example.com");
  }
  for (const auto &p : column("SELECT gen_rnd_pan(19) FROM SEQUENCE(50)"))
    EXPECT_EQ(p->size(), 19u);
  // A length outside the accepted range gives NULL in the row, whereas an argument of the wrong
  // type, as below, stops the statement at init.
  EXPECT_EQ(value("SELECT gen_rnd_pan(11)"), std::nullopt);
  EXPECT_EQ(value("SELECT gen_rnd_pan(20)"), std::nullopt);
  EXPECT_THAT(error_of("SELECT gen_rnd_pan('16')"),
              HasSubstr("GEN_RND_PAN: Error: Argument type mismatch"));
  EXPECT_THAT(error_of("SELECT gen_rnd_ssn(1)"),
              HasSubstr("GEN_RND_SSN: Error: Function accepts no arguments"));
  for (const auto &s : column("SELECT gen_rnd_ssn() FROM SEQUENCE(200)")) {
    ASSERT_EQ(s->size(), 11u);
    EXPECT_EQ((*s)[0], '9');
    // In a value such as 912-34-5678 the two digits at index 4 are the middle group, which runs
    // from 00 to 69.
    EXPECT_LE(std::stoi(s->substr(4, 2)), 69);
  }
  for (const auto &p : column("SELECT gen_rnd_us_phone() FROM SEQUENCE(50)"))
    EXPECT_EQ(p->substr(0, 6), "1-555-");
}

}  // namespace
