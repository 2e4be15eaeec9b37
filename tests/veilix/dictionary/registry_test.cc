// Loading, refusing, removing and reading dictionaries of the process-wide
// registry. Every test uses names of its own, since the registry is shared
// by the whole test binary.

#include "engine/dictionary/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "temp_dir.h"

namespace {

using quarn::Rwlock_guard;
using veilix::dictionary_registry;
using veilix::Random_engine;

// Null for an unknown name. The guard is released on return, so the pointer is usable only until
// the name is dropped.
const veilix::IDictionary<std::string> *find(const std::string &name) {
  quarn::Rwlock_guard guard(dictionary_registry.lock,
                            quarn::Rwlock_guard::READ);
  auto it = dictionary_registry.dictionaries.find(name);
  return it == dictionary_registry.dictionaries.end() ? nullptr
                                                      : it->second.get();
}

// True if a dictionary was registered under the name. Tests end with it, because a name left
// behind would be refused on the next load.
bool drop(const std::string &name) {
  quarn::Rwlock_guard guard(dictionary_registry.lock,
                            quarn::Rwlock_guard::WRITE);
  return dictionary_registry.dictionaries.erase(name) == 1;
}

bool lock_is_free() { return !dictionary_registry.lock.is_held(); }

TEST(DictionaryRegistry, FilesWithoutTermsOrUnopenableFailToLoad) {
  Temp_dir dir;
  struct Reject {
    const char *what;
    std::string path;
  } rejects[] = {
      {"empty file", dir.write("empty", "")},
      {"only empty lines", dir.write("blank", "\n\r\n\n")},
      {"missing file", dir.path() + "/absent.txt"},
      {"a folder", dir.path()},
      {"empty path", ""},
  };
  // A failed load returns true and must leave no entry. "\n\r\n\n" holds no term because a CR
  // before LF belongs to the line end.
  for (const Reject &r : rejects) {
    std::string name = std::string("reject ") + r.what;
    EXPECT_TRUE(dictionary_registry.load_dictionary(r.path, name)) << r.what;
    EXPECT_EQ(find(name), nullptr) << r.what;
  }
  EXPECT_TRUE(lock_is_free());
}

TEST(DictionaryRegistry, RegisteredNameIsRefusedAndKeepsItsDictionary) {
  Temp_dir dir;
  std::string first = dir.write("first", "old\n");
  std::string second = dir.write("second", "new\n");
  ASSERT_FALSE(dictionary_registry.load_dictionary(first, "refuse-twice"));
  EXPECT_TRUE(dictionary_registry.load_dictionary(second, "refuse-twice"));
  const auto *dict = find("refuse-twice");
  ASSERT_NE(dict, nullptr);
  EXPECT_TRUE(dict->contains("old"));
  EXPECT_FALSE(dict->contains("new"));

  // Removal frees the name for a new load.
  EXPECT_TRUE(drop("refuse-twice"));
  // The first drop erased the entry and ended the use of `dict`, so this one finds nothing and the
  // check below looks the name up again.
  EXPECT_FALSE(drop("refuse-twice"));
  ASSERT_FALSE(dictionary_registry.load_dictionary(second, "refuse-twice"));
  EXPECT_TRUE(find("refuse-twice")->contains("new"));
  EXPECT_TRUE(drop("refuse-twice"));
  EXPECT_TRUE(lock_is_free());
}

TEST(DictionaryRegistry, NamesAreCaseAndBlankSensitive) {
  Temp_dir dir;
  const char *names[] = {"D", "d", "d ", " d"};
  // Each round overwrites the same file f, so the checks below also show that a loaded dictionary
  // keeps its terms after its file has changed.
  for (const char *name : names) {
    ASSERT_FALSE(dictionary_registry.load_dictionary(
        dir.write("f", std::string("term of [") + name + "]\n"), name))
        << "[" << name << "]";
  }
  for (const char *name : names) {
    const auto *dict = find(name);
    ASSERT_NE(dict, nullptr) << "[" << name << "]";
    EXPECT_TRUE(dict->contains(std::string("term of [") + name + "]"));
  }
  for (const char *name : names) EXPECT_TRUE(drop(name));
}

TEST(SimpleDictionary, ContainsComparesWholeTermsByteForByte) {
  // The explicit length 3 keeps the NUL inside the term; the bare literal would give just "n". The
  // "n" case catches a comparison that stops at the NUL.
  veilix::Simple_dictionary dict({"a", " b ", "Cc", std::string("n\0l", 3)});
  struct Case {
    std::string term;
    bool want;
  } cases[] = {
      {"a", true},   {"A", false},   {"a ", false},
      {"", false},   {" b ", true},  {"b", false},
      {" b", false}, {"Cc", true},   {"cc", false},
      {"C", false},  {"Ccc", false}, {std::string("n\0l", 3), true},
      {"n", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dict.contains(c.term), c.want) << "[" << c.term << "]";
}

// With one term there is nothing to choose, so the draw must leave both words of the engine's
// state as seeded.
TEST(SimpleDictionary, OneTermIsAlwaysDrawnAndTheEngineDoesNotAdvance) {
  veilix::Simple_dictionary dict({"solo"});
  Random_engine engine(0x1234567890abcdefULL, 0xfedcba0987654321ULL);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(dict.get_random_term(engine), "solo");
  EXPECT_EQ(engine.s0(), 0x1234567890abcdefULL);
  EXPECT_EQ(engine.s1(), 0xfedcba0987654321ULL);
}

TEST(SimpleDictionary, DrawIsTheEnginesNextValueModuloTheTermCount) {
  veilix::Simple_dictionary dict({"c", "a", "b"});  // stored as a, b, c
  // Equal seeds give equal sequences, so twin predicts each draw: if next() gives 7, 7 % 3 = 1
  // picks "b". A draw that took more than one value would put the two out of step.
  Random_engine engine(11, 29), twin(11, 29);
  const char *sorted[] = {"a", "b", "c"};
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(dict.get_random_term(engine), sorted[twin.next() % 3]);
}

TEST(SimpleDictionary, DuplicateLinesDoNotWeighTheDraw) {
  // "x" on three lines, "y" on one: both are drawn about half the time.
  Temp_dir dir;
  ASSERT_FALSE(dictionary_registry.load_dictionary(
      dir.write("dup", "x\nx\ny\nx\n"), "weights"));
  Random_engine engine(0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL);
  std::map<std::string, int> seen;
  {
    // The draws use the dictionary by reference, so the hold spans them all. It must end before
    // drop asks for the write hold on the same lock.
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::READ);
    const auto &dict = *dictionary_registry.dictionaries.at("weights");
    for (int i = 0; i < 4000; ++i)
      ++seen[std::string(dict.get_random_term(engine))];
  }
  ASSERT_EQ(seen.size(), 2u);
  // Equal weight gives about 2000 each, and 1700 is over nine standard deviations (about 32 each)
  // below that. Weighing by lines would give x about 3000 and y about 1000.
  EXPECT_GT(seen["x"], 1700);
  EXPECT_GT(seen["y"], 1700);
  EXPECT_TRUE(drop("weights"));
}

}  // namespace
