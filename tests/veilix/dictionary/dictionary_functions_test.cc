// The five dictionary functions through the stand-in host's SQL, with
// veilix.so loaded the way the host loads it.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "temp_dir.h"

namespace {

using quarn::Cell;

// The fixture's constructor creates each of these in the host it has just built, so a function
// that a test calls has to be listed here.
const char *const k_functions[] = {"gen_dictionary_load", "gen_dictionary_drop",
                                   "gen_dictionary", "gen_blocklist",
                                   "gen_blacklist"};

// Gives each test its own host with the plugin installed, the functions created and two term files
// written. The files are not loaded, so a test starts by loading what it needs under a name it
// picks. The destructor then checks the lock balance after every test, whatever the test did.
class DictionaryFunctionsTest : public ::testing::Test {
 protected:
  DictionaryFunctionsTest() : host_(options()) {
    host_.query("INSTALL PLUGIN veilix SONAME 'veilix.so'");
    for (const char *f : k_functions)
      host_.query(std::string("CREATE FUNCTION ") + f +
                  " RETURNS STRING SONAME 'veilix.so'");
    // This file uses CR LF and the next one plain LF. Tests that expect "Ada" without a trailing
    // CR therefore also cover the stripping of line ends.
    names_ = dir_.write("names.txt", "Ada\r\nBea\r\nCyd\r\n");
    block_ = dir_.write("block.txt", "Mallory\nEve\n");
  }
  ~DictionaryFunctionsTest() override {
    // Every hold the functions took was given back.
    EXPECT_EQ(host_.held_locks(), 0);
    quarn::Lock_counts counts = host_.lock_counts("");
    // Every acquisition, read or write, must be matched by exactly one unlock. This also catches
    // an extra unlock, which a check of the current holds alone could miss.
    EXPECT_EQ(counts.read_waits + counts.write_waits, counts.unlocks);
  }

  // Static because the constructor calls it to initialise host_, before that member exists.
  static quarn::Host_options options() {
    quarn::Host_options o;
    o.plugin_dir = QUARN_PLUGIN_DIR;
    return o;
  }

  // The single value of a one-row, one-column statement.
  Cell one(const std::string &sql) {
    // The size checks are non-fatal, so the return below guards its own indexing. A missing row
    // yields the text "<no row>", which stays distinct from std::nullopt, the value that stands
    // for SQL NULL.
    quarn::Result_set r = host_.query(sql);
    EXPECT_EQ(r.rows.size(), 1u) << sql;
    EXPECT_EQ(r.rows.empty() ? 0 : r.rows[0].size(), 1u) << sql;
    return r.rows.empty() || r.rows[0].empty() ? Cell("<no row>")
                                               : r.rows[0][0];
  }
  // The first column of every row.
  std::vector<Cell> column(const std::string &sql) {
    std::vector<Cell> cells;
    // at(0) throws on a row without columns instead of reading past its end.
    for (const auto &row : host_.query(sql).rows) cells.push_back(row.at(0));
    return cells;
  }
  std::string load(const std::string &path, const std::string &name) {
    // Path and name are pasted between single quotes without escaping, so neither may contain a
    // quote. A NULL result becomes the text "NULL", which lets callers compare plain strings.
    return one("SELECT gen_dictionary_load('" + path + "', '" + name + "')")
        .value_or("NULL");
  }
  std::string init_error(const std::string &sql) {
    // Returns the error of the first statement that failed; an empty string means that all of them
    // succeeded.
    for (const quarn::Statement_result &r : host_.execute(sql))
      if (!r.ok) return r.error;
    return "";
  }

  // Members are destroyed in reverse order, so the host goes away before the folder whose files it
  // was given.
  Temp_dir dir_;
  quarn::Host host_;
  std::string names_, block_;
};

TEST_F(DictionaryFunctionsTest, StatusTextsWithSuper) {
  EXPECT_EQ(load(names_, "names"), "Dictionary load success");
  EXPECT_EQ(load(names_, "names"), "Dictionary load error");  // taken
  EXPECT_EQ(load(dir_.path() + "/absent.txt", "other"),
            "Dictionary load error");
  // A file of nothing but empty lines has no terms, and loading it is an error rather than an
  // empty dictionary.
  EXPECT_EQ(load(dir_.write("empty.txt", "\n\n"), "other"),
            "Dictionary load error");
  // Neither failed load may leave the name registered, so drawing from it gives NULL.
  EXPECT_EQ(one("SELECT gen_dictionary('other')"), std::nullopt);
  EXPECT_EQ(one("SELECT gen_dictionary_drop('names')"), "Dictionary removed");
  EXPECT_EQ(one("SELECT gen_dictionary_drop('names')"),
            "Dictionary removal error");
  EXPECT_EQ(one("SELECT gen_dictionary_drop('never loaded')"),
            "Dictionary removal error");
  EXPECT_EQ(one("SELECT gen_dictionary_drop(NULL)"),
            "Dictionary removal error");
  // After removal the name can be loaded again.
  EXPECT_EQ(load(names_, "names"), "Dictionary load success");
}

TEST_F(DictionaryFunctionsTest, WithoutSuperLoadAndDropOnlyAnswerTheStatus) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  // The dictionary is loaded before the privilege is taken away, so the statements below meet both
  // a taken name and a free one.
  host_.query("REVOKE SUPER");
  // The % marks where the path of the names file goes. The NULL rows show that the privilege is
  // judged before the arguments: with SUPER, a NULL path gives NULL, here it gives the status
  // text.
  const char *statements[] = {
      "SELECT gen_dictionary_load('%', 'fresh')",
      "SELECT gen_dictionary_load('%', 'names')",
      "SELECT gen_dictionary_load(NULL, NULL)",
      "SELECT gen_dictionary_drop('names')",
      "SELECT gen_dictionary_drop('fresh')",
      "SELECT gen_dictionary_drop(NULL)",
  };
  for (std::string sql : statements) {
    if (size_t at = sql.find('%'); at != std::string::npos)
      sql.replace(at, 1, names_);
    EXPECT_EQ(one(sql), "ERROR: SUPER_ACL required") << sql;
  }
  // Nothing changed, and drawing needs no privilege.
  EXPECT_EQ(one("SELECT gen_dictionary('fresh')"), std::nullopt);
  EXPECT_TRUE(one("SELECT gen_dictionary('names')").has_value());
  EXPECT_EQ(one("SELECT gen_blocklist('Zoe', 'names', 'names')"), "Zoe");
  host_.query("GRANT SUPER");
  // Success here also proves that the refused drop above left the dictionary registered.
  EXPECT_EQ(one("SELECT gen_dictionary_drop('names')"), "Dictionary removed");
}

TEST_F(DictionaryFunctionsTest, ARegisteredNameIsRefusedWithoutOpeningTheFile) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  std::string other = dir_.write("other.txt", "Zed\n");
  // Non-blocking, so a read with no event queued returns -1 at once instead of hanging the test.
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch starts after the file has been written, so the open made for writing it is not among
  // the events.
  ASSERT_GE(inotify_add_watch(watch, other.c_str(), IN_OPEN), 0);

  EXPECT_EQ(load(other, "names"), "Dictionary load error");
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the file was opened";
  // The first dictionary is untouched.
  EXPECT_EQ(one("SELECT gen_blocklist('Zed', 'names', 'names')"), "Zed");

  // A free name does open it: the watch sees that.
  EXPECT_EQ(load(other, "other"), "Dictionary load success");
  // The earlier read found the queue empty, so an event seen now comes from the second load.
  EXPECT_GT(read(watch, events, sizeof events), 0);
  close(watch);
}

TEST_F(DictionaryFunctionsTest, NonRegularFilesFailToLoadAndTheSessionGoesOn) {
  // Nobody writes to the FIFO: a load that waited for a writer would hang
  // (ctest's timeout bounds the test).
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {fifo, std::string("/dev/zero"), dir_.path()})
    EXPECT_EQ(load(path, "odd"), "Dictionary load error") << path;
  EXPECT_EQ(one("SELECT gen_dictionary('odd')"), std::nullopt);
  // The three failures must leave the name free, so a proper file can still take it.
  EXPECT_EQ(load(names_, "odd"), "Dictionary load success");
}

TEST_F(DictionaryFunctionsTest, NullAndEmptyArguments) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  // Constant empty path or name: refused before any row.
  const std::string too_small =
      "GEN_DICTIONARY_LOAD: Error: String argument width too small";
  EXPECT_NE(init_error("SELECT gen_dictionary_load('', 'x')").find(too_small),
            std::string::npos);
  EXPECT_NE(init_error("SELECT gen_dictionary_load('" + names_ + "', '')")
                .find(too_small),
            std::string::npos);
  // Unlike the load function, the drawing functions accept a constant empty string at
  // initialisation and answer NULL for the row.
  struct Case {
    const char *sql;
    Cell want;
  } cases[] = {
      {"SELECT gen_dictionary_load(NULL, 'x')", std::nullopt},
      {"SELECT gen_dictionary(NULL)", std::nullopt},
      {"SELECT gen_dictionary('')", std::nullopt},
      {"SELECT gen_blocklist(NULL, 'names', 'names')", std::nullopt},
      {"SELECT gen_blocklist('Ada', NULL, 'names')", std::nullopt},
      {"SELECT gen_blocklist('Ada', 'names', NULL)", std::nullopt},
      {"SELECT gen_blocklist('', 'names', 'names')", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(one(c.sql), c.want) << c.sql;
  EXPECT_EQ(one("SELECT gen_dictionary('x')"), std::nullopt);  // not loaded

  // Values from a column pass the init; a NULL or empty one gives NULL.
  std::string csv = dir_.write(
      "rows.csv", "path,name\n" + names_ + ",\\N\n\\N,x\n\"\",x\n" + names_ +
                      ",\"\"\n" + names_ + ",from column\n");
  // The rows are, in order: a NULL name, a NULL path, an empty path, an empty name, and one
  // complete pair. Only the last may load, and the NULL rows before it must not end the statement.
  std::vector<Cell> got =
      column("SELECT gen_dictionary_load(path, name) FROM '" + csv + "'");
  EXPECT_EQ(got,
            (std::vector<Cell>{std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, Cell("Dictionary load success")}));
  EXPECT_TRUE(one("SELECT gen_dictionary('from column')").has_value());
}

TEST_F(DictionaryFunctionsTest, ArgumentCountAndTypeAreCheckedAtInit) {
  struct Case {
    const char *sql, *want;
  } cases[] = {
      {"SELECT gen_dictionary()",
       "GEN_DICTIONARY: Error: Missing required arguments"},
      {"SELECT gen_dictionary('a', 'b')",
       "GEN_DICTIONARY: Error: Too many arguments"},
      {"SELECT gen_dictionary(1)",
       "GEN_DICTIONARY: Error: Argument type mismatch"},
      {"SELECT gen_dictionary_drop()",
       "GEN_DICTIONARY_DROP: Error: Missing required arguments"},
      {"SELECT gen_dictionary_load('a')",
       "GEN_DICTIONARY_LOAD: Error: Missing required arguments"},
      {"SELECT gen_blocklist('a', 'b')",
       "GEN_BLOCKLIST: Error: Missing required arguments"},
      {"SELECT gen_blacklist('a', 'b', 3)",
       "GEN_BLOCKLIST: Error: Argument type mismatch"},
  };
  // The expected text is searched for within the error, so the host may put its own words around
  // it. The last case expects GEN_BLOCKLIST although gen_blacklist is called: both names report
  // under the newer one.
  for (const Case &c : cases)
    EXPECT_NE(init_error(c.sql).find(c.want), std::string::npos)
        << c.sql << " gave: " << init_error(c.sql);
}

TEST_F(DictionaryFunctionsTest, DrawsAreTermsOfTheDictionaryAndVaryByRow) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  std::set<std::string> seen;
  // With even draws, the chance that 200 rows miss one of the three terms is about 3 * (2/3)^200,
  // or 2e-35, so requiring the full set does not make the test flaky.
  for (const Cell &c :
       column("SELECT gen_dictionary('names') FROM SEQUENCE(200)")) {
    ASSERT_TRUE(c.has_value());
    seen.insert(*c);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"Ada", "Bea", "Cyd"}));

  // The file holds one term, with a blank inside and no line end, so every draw has a single
  // possible result.
  ASSERT_EQ(load(dir_.write("solo.txt", "Only One"), "solo"),
            "Dictionary load success");
  for (const Cell &c :
       column("SELECT gen_dictionary('solo') FROM SEQUENCE(20)"))
    EXPECT_EQ(c, "Only One");
}

TEST_F(DictionaryFunctionsTest, CaseAndBlanksAreSignificant) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  // "Names" loads while "names" is registered, so the two are separate dictionaries. Its only term
  // is UPPER, which makes a replacement easy to tell from an unchanged input below.
  ASSERT_EQ(load(dir_.write("upper.txt", "UPPER\n"), "Names"),
            "Dictionary load success");
  EXPECT_EQ(one("SELECT gen_dictionary('Names')"), "UPPER");
  EXPECT_EQ(one("SELECT gen_dictionary('names ')"), std::nullopt);
  EXPECT_EQ(one("SELECT gen_dictionary('NAMES')"), std::nullopt);
  // Only the exact bytes of a listed term are replaced.
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  for (const char *term : {"eve", "Eve ", " Eve", "EVE"})
    EXPECT_EQ(one(std::string("SELECT gen_blocklist('") + term +
                  "', 'block', 'Names')"),
              term);
  EXPECT_EQ(one("SELECT gen_blocklist('Eve', 'block', 'Names')"), "UPPER");
}

TEST_F(DictionaryFunctionsTest, BlocklistReplacesOnlyListedTerms) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  const std::set<std::string> names{"Ada", "Bea", "Cyd"};
  // The replacement dictionary matters only for a listed term: Trent passes through even when it
  // is missing, while Mallory becomes NULL. A missing blocklist gives NULL for either term, since
  // nothing can be decided without it.
  struct Case {
    const char *term, *blocklist, *replacement;
    enum { SAME, REPLACED, NULL_RESULT } want;
  } cases[] = {
      {"Trent", "block", "names", Case::SAME},
      {"Trent", "block", "missing", Case::SAME},
      {"Mallory", "block", "names", Case::REPLACED},
      {"Eve", "block", "names", Case::REPLACED},
      {"Mallory", "block", "missing", Case::NULL_RESULT},
      {"Trent", "missing", "names", Case::NULL_RESULT},
      {"Mallory", "missing", "names", Case::NULL_RESULT},
  };
  for (const char *function : {"gen_blocklist", "gen_blacklist"}) {
    for (const Case &c : cases) {
      std::string sql = std::string("SELECT ") + function + "('" + c.term +
                        "', '" + c.blocklist + "', '" + c.replacement + "')";
      Cell got = one(sql);
      switch (c.want) {
        case Case::SAME:
          EXPECT_EQ(got, c.term) << sql;
          break;
        case Case::REPLACED:
          // The draw is random, so any of the three names is accepted. The null test comes first
          // because dereferencing an empty optional is undefined.
          EXPECT_TRUE(got && names.count(*got))
              << sql << " -> " << got.value_or("NULL");
          break;
        case Case::NULL_RESULT:
          EXPECT_EQ(got, std::nullopt) << sql;
          break;
      }
    }
  }
}

TEST_F(DictionaryFunctionsTest, TheOlderNameWarnsOncePerStatement) {
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  // Five rows run through the older name, so a warning raised per row would show up as five
  // entries instead of one.
  column("SELECT gen_blacklist('Trent', 'block', 'block') FROM SEQUENCE(5)");
  std::vector<std::string> warnings = host_.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks the prefix of the warning.
  EXPECT_EQ(warnings[0].rfind("Warning 1287 ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("gen_blacklist"), std::string::npos);
  EXPECT_NE(warnings[0].find("gen_blocklist"), std::string::npos);
  EXPECT_LT(warnings[0].find("gen_blacklist"),
            warnings[0].find("gen_blocklist"))
      << "the old name comes first, then the one to use";

  // The same call under the newer name must leave the list empty, which also shows that the
  // previous statement's warning is not carried over.
  column("SELECT gen_blocklist('Trent', 'block', 'block') FROM SEQUENCE(5)");
  EXPECT_TRUE(host_.warnings().empty());
}

}  // namespace
