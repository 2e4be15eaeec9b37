// SELECT over its sources: literals, SEQUENCE and CSV files.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "host_fixture.h"

using ::testing::HasSubstr;

namespace {

// Runs SELECT statements through the host that the shared fixture provides and compares rows,
// column names and error texts with exact expectations. SetUp makes a temporary directory for the
// test; write() puts a CSV file there and returns its path, which the test splices into the FROM
// clause as a quoted name. Paths are noted in files_ because TearDown has to remove the files
// before rmdir, which deletes only an empty directory. Statements meant to fail go through
// error_of, whose text is then matched by substring.
class Select_test : public Host_fixture {
 protected:
  void SetUp() override {
    Host_fixture::SetUp();
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char dir_template[] = "/tmp/quarn_host_csv_XXXXXX";
    // A fatal failure leaves SetUp early; gtest then skips the test body but still calls TearDown,
    // with dir_ empty.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    for (const std::string &f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
    Host_fixture::TearDown();
  }
  std::string write(const std::string &name, const std::string &content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before the host gets the path.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(Select_test, literals_keep_their_values_and_sets) {
  quarn::Result_set r = host->query(
      "SELECT 'it''s', 'a\\tb\\\\', -9223372036854775808, 9223372036854775807, "
      "NULL, "
      "CHARSET(_binary'x'), CHARSET(_utf8mb4'x'), 'x' AS `named`");
  ASSERT_EQ(r.rows.size(), 1u);
  std::vector<quarn::Cell> want = {"it's",
                                   "a\tb\\",
                                   "-9223372036854775808",
                                   "9223372036854775807",
                                   std::nullopt,
                                   "binary",
                                   "utf8mb4",
                                   "x"};
  EXPECT_EQ(r.rows[0], want);
  EXPECT_EQ(r.columns.back(), "named");
  // Without an alias the column is named by the expression as typed, so the quotes and the doubled
  // quote stay, although the value is it's.
  EXPECT_EQ(r.columns[0], "'it''s'");
}

TEST_F(Select_test, sequence_counts_from_one_and_zero_gives_no_rows) {
  EXPECT_EQ(
      host->query("SELECT n FROM SEQUENCE(4)").rows,
      (std::vector<std::vector<quarn::Cell>>{{"1"}, {"2"}, {"3"}, {"4"}}));
  EXPECT_TRUE(host->query("SELECT n FROM SEQUENCE(0)").rows.empty());
}

TEST_F(Select_test, csv_columns_are_typed_and_cells_keep_nulls_and_quotes) {
  create_functions();
  // Line ends are mixed on purpose. A quoted \N is plain text while a bare \N is NULL, a line
  // break inside quotes belongs to the cell, and the blank line gives no row.
  std::string path = write("people.csv",
                           "name,age,note\r\n"
                           "ann,31,\"says \"\"hi\"\", twice\"\r\n"
                           "\"\\N\",\\N,\"two\nlines\"\n"
                           "\n"
                           "bob,-4,\\N\n");
  quarn::Result_set r = host->query(
      "SELECT name, age, sample_add(age, 1), note, CHARSET(age), "
      "CHARSET(name) FROM '" +
      path + "'");
  // The NULL age does not stop the column from being an integer one, hence "binary" in every row;
  // sample_add passes NULL through and turns -4 into -3.
  std::vector<std::vector<quarn::Cell>> want = {
      {"ann", "31", "32", "says \"hi\", twice", "binary", "utf8mb4"},
      {"\\N", std::nullopt, std::nullopt, "two\nlines", "binary", "utf8mb4"},
      {"bob", "-4", "-3", std::nullopt, "binary", "utf8mb4"}};
  EXPECT_EQ(r.rows, want);
  // A column with a non-integer value is a string column.
  std::string mixed = write("mixed.csv", "v\n1\nx\n");
  // The type belongs to the column, not the cell: the row holding 1 reports utf8mb4 too, because
  // of the x below it.
  quarn::Result_set m =
      host->query("SELECT CHARSET(v), v FROM '" + mixed + "'");
  EXPECT_EQ(m.rows, (std::vector<std::vector<quarn::Cell>>{{"utf8mb4", "1"},
                                                           {"utf8mb4", "x"}}));
}

TEST_F(Select_test, bad_sources_fail_with_a_clear_error) {
  std::string ragged = write("ragged.csv", "a,b\n1,2\n3\n");
  std::string open_quote = write("quote.csv", "a\n\"never closed\n");
  std::string empty = write("empty.csv", "");
  struct Case {
    std::string select;
    const char *want;
  } cases[] = {
      {"SELECT a FROM '" + ragged + "'", "line 3: 1 cells, the header has 2"},
      {"SELECT a FROM '" + open_quote + "'", "unterminated quoted cell"},
      {"SELECT a FROM '" + empty + "'", "no header row"},
      {"SELECT a FROM '" + dir_ + "/missing.csv'", "Can't read CSV file"},
      {"SELECT z FROM SEQUENCE(2)", "Unknown column 'z'"},
  };
  for (const Case &c : cases)
    EXPECT_THAT(error_of(c.select), HasSubstr(c.want)) << c.select;
}

TEST_F(Select_test,
       csv_sources_that_are_not_regular_files_fail_and_the_session_goes_on) {
  // No writer ever opens the FIFO: a reader that waited for one would hang
  // here (ctest's timeout bounds the test). /dev/zero never ends.
  std::string fifo = dir_ + "/fifo.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // write() did not create the FIFO, so it is listed by hand; left behind, it would make rmdir
  // fail.
  files_.push_back(fifo);
  std::string plain = write("plain.csv", "a\n1\n");
  // path is a std::string so that it can carry a zero byte; the explicit length 5 below keeps the
  // literal from ending at that byte.
  struct Case {
    std::string path;
    const char *want;
  } cases[] = {
      {fifo, "': not a regular file"},
      {"/dev/zero", "': not a regular file"},
      {dir_, "': not a regular file"},
      // The system would cut the path at the zero byte and open plain.csv.
      {plain + std::string("\0.txt", 5), "its path holds a zero byte"},
  };
  for (const Case &c : cases) {
    std::string select = "SELECT a FROM '" + c.path + "'";
    std::string error = error_of(select);
    EXPECT_THAT(error, HasSubstr("Can't read CSV file")) << select;
    EXPECT_THAT(error, HasSubstr(c.want)) << select;
    // A good file is read after each failure, so a session left unusable shows up at the case that
    // caused it.
    EXPECT_EQ(host->query("SELECT a FROM '" + plain + "'").rows,
              (std::vector<std::vector<quarn::Cell>>{{"1"}}))
        << "after " << select;
  }
}

TEST_F(Select_test, rows_stream_to_a_sink_without_being_kept) {
  quarn::Statement_sink sink;
  long long rows = 0, sum = 0;
  sink.on_row = [&](const std::vector<quarn::Cell> &row) {
    ++rows;
    // Dereferencing the cell relies on SEQUENCE giving no NULL.
    sum += std::stoll(*row[0]);
  };
  auto results = host->execute("SELECT n FROM SEQUENCE(100000)", sink);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].result.has_value());
  // The result is still there, but its rows went to the callback instead.
  EXPECT_TRUE(results[0].result->rows.empty());
  EXPECT_EQ(rows, 100000);
  // The sum, 5000050000, catches a lost row made up for by a repeated one, which the count alone
  // would miss.
  EXPECT_EQ(sum, 100000LL * 100001 / 2);
}

}  // namespace
