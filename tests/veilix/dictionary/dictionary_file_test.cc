// The dictionary file format: which bytes of a file become which terms.

#include "engine/dictionary/dictionary_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "temp_dir.h"

namespace {

using Terms = std::set<std::string>;

// One file and its expected result: the raw bytes written to disk and the exact set of terms that
// must come back. The bytes are a std::string, so a row can carry a NUL.
struct Case {
  const char *what;
  std::string bytes;
  Terms want;
};

TEST(DictionaryFile, EachFixtureFileGivesItsTerms) {
  using namespace std::string_literals;
  // The row with a NUL needs the s suffix on its literals: a plain literal converted to
  // std::string would end at the NUL and leave just "a".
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
  // Line i is i % 997 + 1 copies of a letter followed by i in digits: i = 0 gives "a0", i = 996
  // gives 997 letters and "996", 1000 bytes in all. The digits make every term unique, so a split
  // or merged line changes the set. The loop ends once the content reaches 3 MiB.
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
  // Comparing inside EXPECT_TRUE keeps a failure from printing the long terms of both sets.
  EXPECT_TRUE(got == want);
}

TEST(DictionaryFile, MissingFileIsNotOpened) {
  Temp_dir dir;
  Terms got;
  EXPECT_FALSE(veilix::read_dictionary_file(dir.path() + "/absent", got));
  // A zero byte would cut the path to the name of another, existing file.
  std::string real = dir.write("real", "secret\n");
  // The explicit length 5 counts the NUL and the four characters of ".txt"; without it the string
  // would be empty and the path would simply name the existing file.
  EXPECT_FALSE(
      veilix::read_dictionary_file(real + std::string("\0.txt", 5), got));
  EXPECT_TRUE(got.empty());
}

TEST(DictionaryFile, UnreadableFileIsNotOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: every file is readable";
  Temp_dir dir;
  std::string locked = dir.write("locked", "a\n");
  // Mode 0 takes read permission from the owner as well, so opening the file for reading fails for
  // the user who created it.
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
    // The set starts with a term in it, so the check below notices a refusal that clears the set
    // as well as one that adds to it.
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
  // std::string compares its characters as unsigned char, so \xe9 (233) sorts after "b" (98); as a
  // signed value it would be -23 and come first. "a" precedes "ab" because a prefix sorts before
  // the longer string.
  ASSERT_TRUE(veilix::read_dictionary_file(
      dir.write("order", "b\n\xe9\nab\na\nB\n"), got));
  std::string joined;
  for (const std::string &t : got) joined += t + "|";
  EXPECT_EQ(joined, "B|a|ab|b|\xe9|");
}

}  // namespace
