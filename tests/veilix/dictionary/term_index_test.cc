// The index of a dictionary's terms: which terms a text gives, in which
// order, with both offset widths, and that repeated lines keep one copy of
// their bytes.

#include "engine/dictionary/term_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using veilix::Mapped_region;
using veilix::Term_index;

Term_index index_of(const std::string &text, Term_index::Offsets offsets) {
  Mapped_region block(text.size() + 1);
  if (!text.empty()) std::memcpy(block.data(), text.data(), text.size());
  return Term_index::of_text(std::move(block), text.size(), offsets);
}

std::vector<std::string> terms_of(const Term_index &index) {
  std::vector<std::string> terms;
  for (size_t i = 0; i < index.size(); ++i) terms.emplace_back(index.term(i));
  return terms;
}

// A text of many lines, in scrambled order, each term on several of them,
// some lines ending in CR LF, with empty lines between: enough lines for
// the sort's partitions and runs of kept bytes across many bitmap words.
std::string scrambled_text(std::set<std::string> &terms) {
  std::string text;
  for (uint32_t i = 0; i < 20000; ++i) {
    const uint32_t k = (i * 7919u) % 5003u;  // 5003 distinct values
    std::string term = "t" + std::to_string(k);
    term.append(k % 7, static_cast<char>(k % 3 == 0 ? '\x01' : '\xfe'));
    terms.insert(term);
    text += term;
    text += k % 5 == 0 ? "\r\n" : "\n";
    if (i % 11 == 0) text += "\n";
  }
  return text;
}

TEST(TermIndex, TextsGiveTheirDistinctTermsInByteOrderAtEitherWidth) {
  using namespace std::string_literals;
  std::set<std::string> scrambled_terms;
  const std::string scrambled = scrambled_text(scrambled_terms);
  struct Case {
    const char *what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"one term", "only", {"only"}},
      {"sorted by unsigned bytes, a prefix first",
       "b\n\xff\na\x01\na\n\x7f\na\x0b\n"s,
       {"a", "a\x01", "a\x0b", "b", "\x7f", "\xff"}},
      {"repeats anywhere count once", "x\ny\nx\r\nx\nz\ny", {"x", "y", "z"}},
      {"CR before LF is the line end, elsewhere a byte",
       "c\r\nc\rd\n\r\r\nc\r"s,
       {"\r", "c", "c\r", "c\rd"}},
      {"NUL is an ordinary byte", "a\0\na\n\0\n"s, {"\0"s, "a", "a\0"s}},
      {"empty lines and empty text", "\n\r\n\n", {}},
      {"nothing", "", {}},
  };
  for (Term_index::Offsets offsets : {Term_index::FITTING, Term_index::WIDE}) {
    for (const Case &c : cases) {
      const Term_index index = index_of(c.text, offsets);
      EXPECT_EQ(index.wide(), offsets == Term_index::WIDE && !c.want.empty())
          << c.what;
      EXPECT_EQ(terms_of(index), c.want) << c.what << " wide " << offsets;
      for (const std::string &term : c.want) {
        EXPECT_TRUE(index.contains(term)) << c.what;
        EXPECT_FALSE(index.contains(term + "\n")) << c.what;
        EXPECT_FALSE(index.contains(term + "\x02")) << c.what;
      }
      EXPECT_FALSE(index.contains("")) << c.what;
    }
    const Term_index index = index_of(scrambled, offsets);
    EXPECT_EQ(terms_of(index), std::vector<std::string>(scrambled_terms.begin(),
                                                        scrambled_terms.end()))
        << "scrambled, wide " << offsets;
  }
}

TEST(TermIndex, TermsOfASetKeepTheirOrderAtEitherWidth) {
  const std::set<std::string> terms{"a", "a\r", "b b", "\xff"};
  for (Term_index::Offsets offsets : {Term_index::FITTING, Term_index::WIDE}) {
    const Term_index index = Term_index::of_terms(terms, offsets);
    EXPECT_EQ(terms_of(index),
              std::vector<std::string>(terms.begin(), terms.end()));
    EXPECT_TRUE(index.contains("a\r"));
    EXPECT_FALSE(index.contains("b"));
  }
}

TEST(TermIndex, RepeatedLinesKeepOneCopyOfTheirBytes) {
  // Two megabytes of one line and a few others: the terms' block shrinks
  // to one page, and the index to another.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "same line\n";
  text += "other\r\nsame line\nlast";
  const Term_index index = index_of(text, Term_index::FITTING);
  EXPECT_EQ(terms_of(index),
            (std::vector<std::string>{"last", "other", "same line"}));
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(index.memory_bytes(), 2 * page);
}

}  // namespace
