// The dictionary file format: which bytes of a file become which terms.

#include "engine/dictionary/dictionary_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "temp_dir.h"

namespace {

using Terms = std::set<std::string>;

// One file content and the set of terms it must give; `what` names the case in a failure message.
struct Case {
  const char *what;
  std::string bytes;
  Terms want;
};

TEST(DictionaryFile, EachFixtureFileGivesItsTerms) {
  using namespace std::string_literals;
  // The case with a NUL byte needs the s suffix: a plain literal converted to std::string would
  // end at the first zero byte.
  const Case cases[] = {
      {"LF line ends", "a\nb\n", {"a", "b"}},
      {"CR LF line ends give the same terms", "a\r\nb\r\n", {"a", "b"}},
      {"mixed line ends", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"last line without a line end", "a\nb", {"a", "b"}},
      {"single term, no line end", "only", {"only"}},
      {"empty lines skipped anywhere", "\n\na\n\n\nb\n\n", {"a", "b"}},
      {"empty CR LF lines skipped", "\r\n\r\na\r\n\r\n", {"a"}},
      {"blanks are kept, a line of blanks is a term",
       " a \n\ta\t\n   \n",
       {" a ", "\ta\t", "   "}},
      {"case is significant", "A\na\n", {"A", "a"}},
      {"duplicates count once", "x\nx\ny\nx\n", {"x", "y"}},
      {"CR not before LF is part of the term", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"lone CR line is a term", "\r\r\n", {"\r"}},
      {"byte-order mark stays in the first term",
       "\xEF\xBB\xBFname\nb\n",
       {"\xEF\xBB\xBFname", "b"}},
      {"no comment or quoting syntax",
       "# not a comment\n\"q\"\n",
       {"# not a comment", "\"q\""}},
      {"NUL and high bytes are ordinary", "a\0b\n\xff\n"s, {"a\0b"s, "\xff"}},
      {"empty file", "", {}},
      {"only line ends", "\n\r\n\n", {}},
  };
  Temp_dir dir;
  int n = 0;
  for (const Case &c : cases) {
    // The counter gives each case a file of its own.
    std::string path = dir.write("case" + std::to_string(n++), c.bytes);
    Terms got;
    EXPECT_TRUE(veilix::read_dictionary_file(path, got)) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(DictionaryFile, LinesAcrossReadBlocksAreWhole) {
  // Lines of every length around the reader's block boundary must not be
  // split or merged.
  std::string bytes;
  Terms want;
  // The letters run from 1 to 997 and the number appended below makes each term unique, so merged
  // or split lines change the set. The loop stops once the text reaches 3 MiB, with both kinds of
  // line end alternating.
  for (int i = 0; bytes.size() < (3u << 20); ++i) {
    std::string term(static_cast<size_t>(i % 997) + 1,
                     static_cast<char>('a' + i % 26));
    term += std::to_string(i);
    want.insert(term);
    bytes += term;
    bytes += (i % 2 == 0) ? "\r\n" : "\n";
  }
  bytes += "tail-without-line-end";
  want.insert("tail-without-line-end");
  Temp_dir dir;
  Terms got;
  ASSERT_TRUE(veilix::read_dictionary_file(dir.write("big", bytes), got));
  EXPECT_EQ(got.size(), want.size());
  // Compared as a boolean so that a failure does not print the sets.
  EXPECT_TRUE(got == want);
}

TEST(DictionaryFile, MissingFileIsNotOpened) {
  Temp_dir dir;
  Terms got;
  EXPECT_FALSE(veilix::read_dictionary_file(dir.path() + "/absent", got));
  // A zero byte would cut the path to the name of another, existing file.
  std::string real = dir.write("real", "secret\n");
  // The explicit length 5 keeps the leading zero byte and ".txt"; without it the constructor would
  // stop at once and append nothing.
  EXPECT_FALSE(
      veilix::read_dictionary_file(real + std::string("\0.txt", 5), got));
  EXPECT_TRUE(got.empty());
}

TEST(DictionaryFile, UnreadableFileIsNotOpened) {
  // Root passes the permission check whatever the mode, so the refusal could not be seen.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: every file is readable";
  Temp_dir dir;
  std::string locked = dir.write("locked", "a\n");
  chmod(locked.c_str(), 0);
  Terms got;
  EXPECT_FALSE(veilix::read_dictionary_file(locked, got));
}

TEST(DictionaryFile, PathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  // No writer ever opens the FIFO: an open that waits for one would hang
  // here (ctest's timeout bounds the test). /dev/zero never ends.
  Temp_dir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The type check has to look at the target of a link, not at the link itself.
  const std::string link = dir.path() + "/link-to-fifo";
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  const struct {
    const char *what;
    std::string path;
  } cases[] = {
      {"a FIFO", fifo},
      {"a symbolic link to a FIFO", link},
      {"a character device that never ends", "/dev/zero"},
      {"a folder", dir.path()},
  };
  for (const auto &c : cases) {
    // The set starts with a term so that the test can tell a refusal that leaves it alone from one
    // that clears or fills it.
    Terms got{"kept"};
    EXPECT_FALSE(veilix::read_dictionary_file(c.path, got)) << c.what;
    EXPECT_EQ(got, Terms{"kept"}) << c.what;
  }
  // A regular file is still read after the check.
  Terms got;
  ASSERT_TRUE(veilix::read_dictionary_file(dir.write("plain", "a\nb"), got));
  EXPECT_EQ(got, (Terms{"a", "b"}));
}

TEST(DictionaryFile, TermsAreOrderedByUnsignedBytes) {
  Temp_dir dir;
  Terms got;
  ASSERT_TRUE(veilix::read_dictionary_file(
      dir.write("order", "b\n\xe9\nab\na\nB\n"), got));
  std::string joined;
  for (const std::string &t : got) joined += t + "|";
  // 0xE9 comes last only when bytes compare as unsigned; as a signed char it would be negative and
  // sort before "B".
  EXPECT_EQ(joined, "B|a|ab|b|\xe9|");
}

}  // namespace

namespace {

/* A stream that gives `bytes` and then fails with EIO, as a disk that
 * breaks partway through the file would. */
struct Failing_source {
  std::string bytes;
  // Offset of the next byte to give out.
  size_t at = 0;
};

// Read callback for fopencookie. It gives at most `size` bytes per call, and once all are given it
// returns -1 with errno set; returning 0 would mean a normal end of file instead.
ssize_t failing_read(void *cookie, char *buffer, size_t size) {
  auto *source = static_cast<Failing_source *>(cookie);
  if (source->at == source->bytes.size()) {
    errno = EIO;
    return -1;
  }
  const size_t n = std::min(size, source->bytes.size() - source->at);
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

TEST(DictionaryFile, AReadErrorRefusesTheFileAndNamesTheLine) {
  struct Read_case {
    const char *what;
    std::string before_error;
    const char *line;
  } cases[] = {
      {"at the start", "", "1"},
      {"after two whole lines", "a\nb\n", "3"},
      {"inside the second line", "a\nb", "2"},
      {"empty lines count", "a\r\n\n\n", "4"},
      {"after a block and more", std::string(3 << 20, 'x') + "\ny\n", "3"},
  };
  for (const Read_case &c : cases) {
    Failing_source source{c.before_error};
    // Only reading is supported. The source lives on the stack, so the stream is closed before the
    // iteration ends.
    cookie_io_functions_t io{failing_read, nullptr, nullptr, nullptr};
    std::FILE *file = fopencookie(&source, "r", io);
    ASSERT_NE(file, nullptr);
    Terms got{"kept"};
    std::string why;
    EXPECT_FALSE(veilix::read_dictionary_stream(file, got, &why)) << c.what;
    std::fclose(file);
    EXPECT_EQ(why, std::string("the dictionary file cannot be read at line ") +
                       c.line + ": Input/output error")
        << c.what;
    // Terms read before the error, such as "a" and "b", must not reach the caller's set.
    EXPECT_EQ(got, Terms{"kept"}) << c.what;
  }
}

TEST(DictionaryFile, ATermOfMoreThanTheLimitRefusesTheFile) {
  const size_t max = veilix::MAX_TERM_BYTES;
  ASSERT_EQ(max, size_t{16} << 20);
  const std::string longest(max, 'x');
  // The limit applies to the term, not to the line: a CR directly before LF belongs to the line
  // end and is not counted, but a final CR without LF is part of the term and makes it 16777217
  // bytes.
  struct Length_case {
    const char *what;
    std::string bytes;
    const char *line;  // null: accepted
  } cases[] = {
      {"the longest term, last line", "a\n" + longest, nullptr},
      {"the longest term, CR LF", longest + "\r\nb\r\n", nullptr},
      {"one byte more, last line", "a\n\n" + longest + "y", "3"},
      {"one byte more, LF", longest + "y\nb\n", "1"},
      {"a CR that ends no line counts", "a\n" + longest + "\r", "2"},
  };
  Temp_dir dir;
  for (const Length_case &c : cases) {
    Terms got;
    std::string why;
    const bool read =
        veilix::read_dictionary_file(dir.write("long", c.bytes), got, &why);
    if (c.line == nullptr) {
      EXPECT_TRUE(read) << c.what << ": " << why;
      EXPECT_EQ(got.count(longest), 1u) << c.what;
    } else {
      EXPECT_FALSE(read) << c.what;
      EXPECT_EQ(why, std::string("line ") + c.line +
                         " of the dictionary file holds a term of more than "
                         "16777216 bytes")
          << c.what;
      // In the cases where "a" comes before the long line, it is dropped too.
      EXPECT_TRUE(got.empty()) << c.what;
    }
  }
}
