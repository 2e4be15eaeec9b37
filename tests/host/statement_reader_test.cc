// Statement_reader against the host's own splitter, and the client commands.
#include "statement_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_parser.h"

namespace {

using quarn::Client_command;
using quarn::Statement_reader;

// Every statement of `text` fed in pieces of `step` bytes (0: all at once).
std::vector<std::string> cut(const std::string &text, std::size_t step) {
  // One reader takes all the pieces, so an open literal or half a comment mark has to survive from
  // one feed to the next.
  Statement_reader reader;
  std::vector<std::string> pieces;
  // Step 0 advances by the whole size and so makes one pass; an empty text makes none. substr
  // shortens the last piece: five bytes in steps of 2 arrive as 2, 2 and 1.
  for (std::size_t at = 0; at < text.size(); at += step ? step : text.size()) {
    reader.feed(text.substr(at, step ? step : text.size()));
    while (auto piece = reader.next()) pieces.push_back(*piece);
  }
  // Only now can the reader know that no more bytes follow, so a last statement without a
  // semicolon comes out in the second drain.
  reader.finish();
  while (auto piece = reader.next()) pieces.push_back(*piece);
  return pieces;
}

// Joins texts and errors into one string, so that two lists compare in one step and a mismatch
// prints readably.
std::string describe(const std::vector<quarn::Parsed_statement> &parsed) {
  std::string out;
  for (const auto &p : parsed) out += "[" + p.text + "|" + p.error + "]";
  return out;
}

TEST(Statement_reader, cuts_where_the_host_does_however_the_input_arrives) {
  const char *const cases[] = {
      "SELECT 1; SELECT 2",
      "SELECT 'a;b'; SELECT 'it''s;'; SELECT 'x\\';y';",
      "SELECT 1 -- c;d\n, 2;",
      "SELECT 1;-- c;\nSELECT 2;",  // a comment right after a ';'
      "SELECT a--b; SELECT 1",      // "--" inside a word is text
      "SELECT 5 --x; SELECT 6",     // so is "--" before a non-blank
      "SELECT 1 --\n;SELECT 2 --",  // "--" before a line end and at the end
      "SELECT 1 -;",
      "SELECT '\\\\'; SELECT 2;",  // an escaped backslash ends no literal
      "SELECT 'unterminated; SELECT 2;",
      "SELECT 'ends in a backslash \\",
      ";;  ; -- only comments\n;\n",
      "SELECT `a;b`;",  // quoted names do not hide a ';'
      "-- x\r\nSELECT 1;\r\n",
      "",
  };
  for (const char *text : cases) {
    // The host's split of the whole text is the reference, so the cases need no expected pieces
    // written out.
    std::string whole = describe(quarn::parse_statements(text));
    // Step 1 separates every two-byte mark, such as a doubled quote, an escape or "--"; steps 2
    // and 3 shift where the breaks fall.
    for (std::size_t step : {0, 1, 2, 3}) {
      std::vector<quarn::Parsed_statement> one_by_one;
      for (const std::string &piece : cut(text, step)) {
        auto parsed = quarn::parse_statements(piece);
        // Two statements from one piece would mean the reader missed a semicolon that the host
        // honours.
        EXPECT_LE(parsed.size(), 1u) << text << " piece " << piece;
        one_by_one.insert(one_by_one.end(), parsed.begin(), parsed.end());
      }
      // Errors are compared too, so an unterminated literal has to fail with the same message from
      // its piece as from the whole text.
      EXPECT_EQ(describe(one_by_one), whole) << text << " step " << step;
    }
  }
}

TEST(Statement_reader, cuts_a_source_line_at_its_end) {
  struct Case {
    const char *text;
    std::vector<std::string> pieces;
  };
  // Such a line ends at the newline, so a semicolon before it stays in the piece. The mark counts
  // only where a statement starts: in the last case it is ordinary text and the semicolons cut as
  // usual.
  const Case cases[] = {
      {"\\. a.sql\nSELECT 1;", {"\\. a.sql", "SELECT 1"}},
      {"SELECT 1; -- run it\n  \\. b c.sql;\n", {"SELECT 1", "\\. b c.sql;"}},
      {"\\. last.sql", {"\\. last.sql"}},
      {"SELECT 1 \\. x; SELECT '\\. y';", {"SELECT 1 \\. x", "SELECT '\\. y'"}},
  };
  for (const Case &c : cases)
    for (std::size_t step : {0, 1})
      EXPECT_EQ(cut(c.text, step), c.pieces) << c.text << " step " << step;
}

TEST(Statement_reader, says_whether_a_statement_waits_for_its_end) {
  struct Case {
    const char *text;
    bool incomplete;
  };
  // Blanks and comments do not begin a statement, but a semicolon inside an open literal does not
  // end one either.
  const Case cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", false},
      {"SELECT 1; -- note\n", false},
      {"-- only a note\n", false},
      {"  \n\t", false},
      {"SELECT ';", true},
      {"SELECT 1 -", true},
      {"SELECT 1; SELECT", true},
  };
  for (const Case &c : cases) {
    Statement_reader reader;
    reader.feed(c.text);
    // Complete statements are taken out first, so the answer concerns only what is left: "SELECT
    // 1; SELECT" leaves the second SELECT waiting.
    while (reader.next()) {
    }
    EXPECT_EQ(reader.incomplete(), c.incomplete) << c.text;
  }
  Statement_reader reader;
  reader.feed("SELECT 'dropped;");
  // The open literal must go along with the text. If it survived, the first quote of 'kept' would
  // close it, the second would open another, and the semicolon would be hidden inside.
  reader.clear();
  reader.feed("SELECT 'kept';");
  EXPECT_EQ(reader.next(), std::optional<std::string>("SELECT 'kept'"));
  EXPECT_FALSE(reader.incomplete());
}

TEST(Client_command, source_statements_and_lines) {
  struct Case {
    const char *statement;
    Client_command::Kind kind;
    const char *argument;
  };
  // A quoted argument is unescaped, while the backslash form takes the rest of the line and loses
  // the trailing blank and semicolon. SOURCE must be a whole word, though a quote may follow it
  // directly.
  const Case cases[] = {
      {"SOURCE 'a.sql'", Client_command::SOURCE, "a.sql"},
      {" -- first\n source 'it''s.sql' -- done", Client_command::SOURCE,
       "it's.sql"},
      {"SoUrCe'x\\ty'", Client_command::SOURCE, "x\ty"},
      {"\\. dir/a b.sql ;", Client_command::SOURCE, "dir/a b.sql"},
      {"SELECT 'SOURCE'", Client_command::SQL, ""},
      {"SOURCES 'x'", Client_command::SQL, ""},
  };
  for (const Case &c : cases) {
    Client_command got = quarn::classify_statement(c.statement);
    EXPECT_EQ(got.kind, c.kind) << c.statement;
    EXPECT_EQ(got.argument, c.argument) << c.statement;
  }
  // These are recognised as source commands with a bad argument, so they do not fall back to SQL.
  // A comment set off by a blank passes above, but one touching the closing quote is rejected.
  const char *const rejects[] = {"SOURCE",    "SOURCE a.sql", "SOURCE 'a' 'b'",
                                 "SOURCE ''", "SOURCE 'open", "SOURCE 'a'-- x",
                                 "\\.",       "\\. ;"};
  for (const char *statement : rejects)
    EXPECT_EQ(quarn::classify_statement(statement).kind,
              Client_command::BAD_SOURCE)
        << statement;
}

}  // namespace
