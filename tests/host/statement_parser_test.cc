// The statement parser: what it accepts, and a clear error for what not.
#include "statement_parser.h"

#include <gmock/gmock.h>

using ::testing::HasSubstr;

namespace {

// Each text is parsed on its own, and the test asks only for one entry that holds a statement. The
// contents of the parsed statement are not compared here, so a new form that needs its fields
// proved wants a test of its own.
TEST(Statement_parser, accepts_every_statement_form_in_any_letter_case) {
  const char *statements[] = {
      "install plugin veilix soname 'veilix.so'",
      "UNINSTALL PLUGIN veilix",
      "show plugins",
      "CREATE FUNCTION f RETURNS STRING SONAME 'f.so'",
      "create function g returns integer soname '/abs/g.so'",
      "DROP FUNCTION f",
      "SELECT f(1, 'a', NULL, g(h(-2))) AS x, n FROM SEQUENCE(3)",
      "SELECT CHARSET(_latin1'x') FROM 'file.csv'",
      "SET GLOBAL a_b = 'text'",
      "SET GLOBAL a_b = -12",
      "SET GLOBAL a_b = OFF",
      "SET GLOBAL a_b = NULL",
      "SHOW VARIABLES",
      "SHOW VARIABLES LIKE 'a%'",
      "SHOW WARNINGS",
      "SHOW STATUS",
      "show global status like 'a%'",
      "CREATE USER 'u' IDENTIFIED WITH p AS '+uid=u,dc=x#g=a'",
      "CREATE USER u@'%' IDENTIFIED WITH p",
      "DROP USER 'u'",
      "LOGIN 'u' IDENTIFIED BY 'pw' FROM '127.0.0.1'",
      "GRANT SUPER",
      "revoke super",
      "GRANT PROXY ON 'dba' TO 'alice'",
      "revoke proxy on dba@'%' from alice@localhost",
      "SHOW GRANTS FOR 'alice'",
  };
  for (const char *text : statements) {
    auto parsed = quarn::parse_statements(text);
    // The assertion ends the test when the count is wrong, which keeps parsed[0] below from
    // reading an empty result. The expectation after it lets the loop go on, so one run reports
    // each form that is refused.
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_TRUE(parsed[0].statement.has_value())
        << text << ": " << parsed[0].error;
  }
}

TEST(Statement_parser,
     splits_on_semicolons_outside_literals_and_skips_comments) {
  // Of the semicolons here, those inside literals and the comment must not split. In the second
  // literal '' and \' each stand for one quote, so the semicolon after them is still text and the
  // value is it's'; with the literal closing behind it. The doubled ;; encloses an empty statement
  // that gives no entry, and the last SELECT needs no terminator, which leaves three.
  auto parsed = quarn::parse_statements(
      "SELECT 'a;b';  -- a comment; still a comment\n SELECT 'it''s\\';';;\n "
      "SELECT 1");
  ASSERT_EQ(parsed.size(), 3u);
  for (const auto &p : parsed)
    EXPECT_TRUE(p.statement.has_value()) << p.text << ": " << p.error;
  auto &first = std::get<quarn::Select_statement>(*parsed[0].statement);
  EXPECT_EQ(first.items[0].expr.text, "a;b");
  auto &second = std::get<quarn::Select_statement>(*parsed[1].statement);
  EXPECT_EQ(second.items[0].expr.text, "it's';");
}

// The text kept for a statement has to be a fixed point: parsing it again must give one entry with
// the same text and the same verdict. Runs of dashes are the hard inputs, since removing one
// comment could bring together characters that start another.
TEST(Statement_parser, a_cleaned_statement_parses_again_to_the_same_text) {
  const char *texts[] = {"----", "SELECT 'a' ---- b", "SELECT 1 -- note\n, 2",
                         "--\nSELECT 3 --"};
  for (const char *text : texts) {
    for (const auto &p : quarn::parse_statements(text)) {
      auto again = quarn::parse_statements(p.text);
      ASSERT_EQ(again.size(), 1u) << text;
      EXPECT_EQ(again[0].text, p.text) << text;
      EXPECT_EQ(again[0].statement.has_value(), p.statement.has_value())
          << text;
    }
  }
  // Two items prove that the comment ends at its newline. Were the newline lost while the comment
  // stayed, ", 2" would become part of the comment and only one item would remain.
  auto parsed = quarn::parse_statements("SELECT 1 -- note\n, 2");
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_TRUE(parsed[0].statement.has_value()) << parsed[0].error;
  EXPECT_EQ(
      std::get<quarn::Select_statement>(*parsed[0].statement).items.size(), 2u);
}

TEST(Statement_parser, keeps_integer_literals_exact_at_the_ends_of_the_range) {
  // The digits 9223372036854775808 are one above INT64_MAX, so they fit only together with their
  // minus sign. Reading the number as a signed value first and negating it afterwards would fail
  // for the lowest value.
  auto parsed = quarn::parse_statements(
      "SELECT -9223372036854775808, 9223372036854775807");
  ASSERT_TRUE(parsed[0].statement.has_value()) << parsed[0].error;
  auto &s = std::get<quarn::Select_statement>(*parsed[0].statement);
  EXPECT_EQ(s.items[0].expr.integer, INT64_MIN);
  EXPECT_EQ(s.items[1].expr.integer, INT64_MAX);
}

TEST(Statement_parser, rejects_bad_input_with_what_was_expected_and_where) {
  // A row gives the input and a part of the message it must cause. Offsets count from zero: in
  // "SELECT f(1 2)" the f is at 7 and the stray 2 at 11. Add new rows at the end, because the
  // entry changed below the table is picked by its index, 21, and would move with a row put before
  // it.
  struct Case {
    std::string text;
    const char *want;
  } cases[] = {
      {"FROB x", "expected a statement"},
      {"SELECT", "expected an expression at end of statement"},
      {"SELECT 'open", "unterminated string literal starting at offset 7"},
      {"SELECT f(1,", "expected an expression at end of statement"},
      {"SELECT f(1 2)", "expected ')' at offset 11 near '2'"},
      {"SELECT 9223372036854775808", "outside the signed 64-bit range"},
      {"SELECT -9223372036854775809", "outside the signed 64-bit range"},
      {"SELECT 12abc", "malformed number at offset 7"},
      {"SELECT 1 FROM nowhere",
       "expected a quoted CSV file name or SEQUENCE(n)"},
      {"SELECT n FROM SEQUENCE(-1)", "expected a non-negative row count"},
      {"SELECT CHARSET(1, 2)", "CHARSET takes exactly one argument"},
      {"SELECT 1 2", "expected end of statement at offset 9 near '2'"},
      {"INSTALL PLUGIN x SONAME y", "expected a quoted library file name"},
      {"CREATE FUNCTION f RETURNS REAL SONAME 'f.so'",
       "expected STRING or INTEGER"},
      {"CREATE TABLE t", "expected FUNCTION or USER"},
      {"SET a = 1", "expected GLOBAL"},
      {"SET GLOBAL a 1", "expected '='"},
      {"SHOW TABLES",
       "expected GRANTS, PLUGINS, STATUS, VARIABLES or WARNINGS"},
      {"LOGIN 'u' IDENTIFIED BY pw", "expected a quoted password"},
      {"SELECT \x01", "unexpected character '\\x01' at offset 7"},
      {"SELECT `", "unterminated or empty quoted name"},
      {std::string("SELECT ") + std::string(100, 'f') + "",
       "expected end of statement"},
      {std::string("SELECT ") +
           [] {
             std::string deep;
             // A hundred open calls go well past the limit of 64 and none is closed. The nesting
             // error must therefore come before the parser reaches the end of the text, where it
             // would complain about a missing expression instead.
             for (int i = 0; i < 100; ++i) deep += "f(";
             return deep;
           }(),
       "nested more than 64 levels"},
      {"SHOW GLOBAL VARIABLES",
       "expected STATUS at offset 12 near 'VARIABLES'"},
      {"SHOW STATUS LIKE a", "expected a quoted pattern"},
      {"GRANT ALL", "expected SUPER or PROXY at offset 6 near 'ALL'"},
      {"GRANT PROXY ON 'dba' FROM 'alice'", "expected TO at offset 21"},
      {"REVOKE PROXY ON 'dba' TO 'alice'", "expected FROM at offset 22"},
      {"GRANT PROXY 'dba' TO 'alice'", "expected ON"},
      {"SHOW GRANTS 'alice'", "expected FOR"},
  };
  // The long bare name parses as a column; give it a trailing token.
  cases[21].text += " x";
  for (const Case &c : cases) {
    auto parsed = quarn::parse_statements(c.text);
    // A statement that fails still has its entry, with the error in place of the statement; the
    // input is not dropped.
    ASSERT_EQ(parsed.size(), 1u) << c.text;
    EXPECT_FALSE(parsed[0].statement.has_value()) << c.text;
    // The match is on a substring, so the wording around the wanted part may change without
    // breaking the row.
    EXPECT_THAT(parsed[0].error, HasSubstr(c.want)) << c.text;
  }
}

TEST(Statement_parser, survives_arbitrary_bytes) {
  // A fixed pseudo-random walk over bytes that matter to the lexer.
  const char alphabet[] = "'\\;(),=-@`_ aZ09\n\x80\xff";
  // The fixed seed makes each run try the same 2000 texts, so a failure can be repeated.
  unsigned state = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      // Unsigned arithmetic wraps by definition, which this generator relies on; a signed state
      // would overflow.
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, hence the shift. Subtracting
      // 1 leaves out the terminating NUL, so 19 bytes can be drawn. With a 32-bit unsigned the
      // first state is 3554416254, shifted 54236, and 54236 % 19 is 10, the underscore.
      text += alphabet[(state >> 16) % (sizeof alphabet - 1)];
    }
    // A random text may give no entry, one or several. The rule is that an entry without a
    // statement must carry an error message.
    for (const auto &p : quarn::parse_statements(text))
      EXPECT_TRUE(p.statement.has_value() || !p.error.empty()) << text;
  }
}

}  // namespace
