// The key and pseudonym functions through the stand-in host's SQL, with
// veilix.so loaded the way the host loads it, and through two runs of the
// quarn-host program.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dictionary/temp_dir.h"
#include "host/host.h"
#include "host/plugin.h"
#include "host/status.h"

namespace {

using quarn::Cell;

const std::string COUNTING_HEX =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The same key is in the check value test, where its value is 8788bdb8.
const std::string OTHER_HEX =
    "8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c";

// These are created with RETURNS STRING. pseudo_range is left out because the fixture creates it
// with RETURNS INTEGER.
const char *const STRING_FUNCTIONS[] = {
    "gen_key_load",       "gen_key_replace",     "gen_key_drop",
    "gen_key_list",       "pseudo_email",        "pseudo_pan",
    "pseudo_ssn",         "pseudo_us_phone",     "pseudo_text",
    "pseudo_dictionary",  "gen_dictionary_load", "gen_dictionary_drop",
    "gen_dictionary_list"};

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

/* A key's hex, in either case, or its bytes, anywhere in `text`. */
bool shows_key(const std::string &text, const std::string &hex) {
  // The hex is searched in groups that start at digits 0, 8, 16 and so on. Any run of 15 or more
  // digits contains at least one whole group, wherever the run begins.
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // Eight hex digits of the key are already too many to show.
  for (size_t at = 0; at + 8 <= hex.size(); at += 8)
    if (text.find(hex.substr(at, 8)) != std::string::npos ||
        text.find(upper(hex.substr(at, 8))) != std::string::npos)
      return true;
  // For the raw form, eight bytes from the key's middle, numbers 4 to 11, are looked for.
  return text.find(raw.substr(4, 8)) != std::string::npos;
}

/* "SELECT f(a, b, ...)". */
std::string select(const char *function,
                   std::initializer_list<std::string_view> args) {
  std::string sql = "SELECT ";
  sql += function;
  const char *separator = "(";
  for (std::string_view a : args) {
    sql += separator;
    sql += a;
    separator = ", ";
  }
  sql += ')';
  return sql;
}

std::string key_file(const Temp_dir &dir, const std::string &name,
                     const std::string &content, mode_t mode = 0600) {
  std::string path = dir.write(name, content);
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod");
  return path;
}

class PseudoFunctionsTest : public ::testing::Test {
 protected:
  // The plugin is installed before its functions are created. Both key files are written but not
  // loaded, so each test starts without keys and chooses the names itself.
  PseudoFunctionsTest() : host_(options()) {
    host_.query("INSTALL PLUGIN veilix SONAME 'veilix.so'");
    for (const char *f : STRING_FUNCTIONS)
      host_.query(std::string("CREATE FUNCTION ") + f +
                  " RETURNS STRING SONAME 'veilix.so'");
    host_.query(
        "CREATE FUNCTION pseudo_range RETURNS INTEGER SONAME 'veilix.so'");
    counting_ = key_file(dir_, "counting.key", COUNTING_HEX + "\n");
    other_ = key_file(dir_, "other.key", OTHER_HEX + "\n");
  }
  // The checks stand in the destructor so that they cover the log of every test, also one that a
  // fatal check ended early. host_ is still alive at this point.
  ~PseudoFunctionsTest() override {
    // No key byte reached the error log, whatever the entry's priority.
    for (const quarn::Log_entry &e : host_.error_log()) {
      EXPECT_FALSE(shows_key(e.text, COUNTING_HEX)) << e.text;
      EXPECT_FALSE(shows_key(e.text, OTHER_HEX)) << e.text;
    }
    // Each statement must have given back the locks it took, whether it succeeded or was refused.
    EXPECT_EQ(host_.held_locks(), 0);
  }

  // It is static because the constructor calls it to build host_, before the fixture is complete.
  static quarn::Host_options options() {
    quarn::Host_options o;
    o.plugin_dir = QUARN_PLUGIN_DIR;
    return o;
  }

  // A missing row gives the text "<no row>" and not nullopt, since nullopt is how a NULL answer
  // looks and tests that expect NULL would pass by mistake.
  Cell one(const std::string &sql) {
    quarn::Result_set r = host_.query(sql);
    EXPECT_EQ(r.rows.size(), 1u) << sql;
    return r.rows.empty() || r.rows[0].empty() ? Cell("<no row>")
                                               : r.rows[0][0];
  }
  std::vector<std::vector<Cell>> rows(const std::string &sql) {
    return host_.query(sql).rows;
  }
  // Path and name go into the SQL literal unescaped, so a backslash sequence in them is read by
  // the SQL parser. The refusal test uses this to send a zero byte.
  std::string load(const std::string &path, const std::string &name) {
    return one("SELECT gen_key_load('" + path + "', '" + name + "')")
        .value_or("NULL");
  }
  std::string replace(const std::string &path, const std::string &name) {
    return one("SELECT gen_key_replace('" + path + "', '" + name + "')")
        .value_or("NULL");
  }
  // It returns the error of the first statement that failed, or "" when all of them ran. Errors
  // found before the first row arrive this way, while a lack of SUPER shows as an ordinary cell.
  std::string init_error(const std::string &sql) {
    for (const quarn::Statement_result &r : host_.execute(sql))
      if (!r.ok) return r.error;
    return "";
  }
  /* Every warning of the last statement, none showing a key. */
  std::vector<std::string> warnings() {
    std::vector<std::string> w = host_.warnings();
    for (const std::string &text : w) {
      EXPECT_FALSE(shows_key(text, COUNTING_HEX)) << text;
      EXPECT_FALSE(shows_key(text, OTHER_HEX)) << text;
    }
    return w;
  }

  // dir_ is declared before host_, so it is destroyed after it, and the files exist as long as the
  // host does.
  Temp_dir dir_;
  quarn::Host host_;
  std::string counting_, other_;
};

TEST_F(PseudoFunctionsTest, LoadAndDropAnswerStatusTexts) {
  EXPECT_EQ(load(counting_, "k"), "Key load success");
  EXPECT_TRUE(warnings().empty());
  // The second file is good, so the taken name is the sole ground for the refusal.
  EXPECT_EQ(load(other_, "k"), "Key load error");
  // The count is checked fatally because the next line reads element 0.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(host_.warnings()[0],
            "Warning 11252 Key 'k' not loaded: a key named 'k' is already "
            "loaded (the key file '" +
                other_ + "' was not opened)");
  EXPECT_EQ(one("SELECT gen_key_drop('k')"), "Key removed");
  EXPECT_EQ(one("SELECT gen_key_drop('k')"), "Key removal error");
  // Dropping a name that is not loaded, or NULL, answers with a status text and not with an SQL
  // error.
  EXPECT_EQ(one("SELECT gen_key_drop(NULL)"), "Key removal error");
  EXPECT_EQ(load(counting_, "k"), "Key load success");  // free again
}

TEST_F(PseudoFunctionsTest, RefusedKeyFilesWarnWhyWithoutTheKey) {
  ASSERT_EQ(mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);
  // Two digits less give 62 and two more give 66, so both files hold whole bytes and it is the
  // length that is refused.
  const std::string short_key =
      key_file(dir_, "short", COUNTING_HEX.substr(2) + "\n");
  const std::string long_key = key_file(dir_, "long", COUNTING_HEX + "00\n");
  const std::string open = key_file(dir_, "open", COUNTING_HEX + "\n", 0644);
  const std::string runnable =
      key_file(dir_, "runnable", COUNTING_HEX + "\n", 0700);
  // In the last case the two characters \0 become a zero byte in the SQL literal, and the warning
  // shows that byte as \x00. counting_ itself is a good key file, so cutting the path at the zero
  // byte would have loaded it.
  struct Reject {
    std::string path, reason;
  } rejects[] = {
      {short_key, "the first line of the key file '" + short_key +
                      "' is not 64 hexadecimal digits"},
      {long_key, "the first line of the key file '" + long_key +
                     "' is not 64 hexadecimal digits"},
      {open, "the key file '" + open +
                 "' is readable or writable by group or others (allow its "
                 "owner only: chmod 600)"},
      {runnable, "the key file '" + runnable +
                     "' has mode 0700, not 0600 or 0400 (chmod 600)"},
      {dir_.path() + "/fifo",
       "the key file '" + dir_.path() + "/fifo' is not a regular file"},
      {dir_.path() + "/absent", "the key file '" + dir_.path() +
                                    "/absent' cannot be opened: No such file "
                                    "or directory"},
      {counting_ + "\\0.txt",
       "the key file path '" + counting_ + "\\x00.txt' holds a zero byte"},
  };
  for (const Reject &r : rejects) {
    EXPECT_EQ(load(r.path, "refused"), "Key load error") << r.path;
    std::vector<std::string> w = warnings();
    // One refusal makes one warning, and warnings of the case before must be gone by now.
    ASSERT_EQ(w.size(), 1u) << r.path;
    EXPECT_EQ(w[0], "Warning 11252 Key 'refused' not loaded: " + r.reason);
  }
  // No refused load may leave the name behind, so the pseudonym under it is NULL.
  EXPECT_EQ(one("SELECT pseudo_ssn('x', 'refused')"), std::nullopt);
}

TEST_F(PseudoFunctionsTest, ReplaceSwapsTheKeyForTheNextStatements) {
  ASSERT_EQ(load(counting_, "k"), "Key load success");
  ASSERT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'k')"), "905-19-2331");
  EXPECT_EQ(replace(other_, "k"), "Key replace success");
  EXPECT_TRUE(warnings().empty());
  const Cell under_other = one("SELECT pseudo_ssn('123-45-6789', 'k')");
  EXPECT_NE(under_other, "905-19-2331");
  ASSERT_EQ(load(other_, "o"), "Key load success");
  // The same key under another name gives the same pseudonym: the result depends on the key's
  // bytes and not on the name it was loaded under.
  EXPECT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'o')"), under_other);
  // Back again: the first key's pseudonyms return with it.
  EXPECT_EQ(replace(counting_, "k"), "Key replace success");
  EXPECT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'k')"), "905-19-2331");
  // A NULL argument makes gen_key_replace answer NULL, whereas gen_key_drop(NULL) answers "Key
  // removal error".
  EXPECT_EQ(one("SELECT gen_key_replace(NULL, 'k')"), std::nullopt);
  EXPECT_EQ(one("SELECT gen_key_replace('" + other_ + "', NULL)"),
            std::nullopt);
}

TEST_F(PseudoFunctionsTest, RefusedReplacesWarnWhyAndKeepTheKey) {
  ASSERT_EQ(load(counting_, "k"), "Key load success");
  const std::string absent = dir_.path() + "/absent";
  const std::string short_key =
      key_file(dir_, "short", COUNTING_HEX.substr(2) + "\n");
  // This file holds the other key, so if its mode were overlooked, the pseudonym checked after the
  // loop would change.
  const std::string open = key_file(dir_, "open", OTHER_HEX + "\n", 0644);
  struct Reject {
    std::string path, name, warning;
  } rejects[] = {
      // The name is checked first: the file is then not opened.
      {other_, "absent",
       "Key 'absent' not replaced: no key named 'absent' "
       "is loaded (the key file '" +
           other_ + "' was not opened)"},
      {absent, "absent",
       "Key 'absent' not replaced: no key named 'absent' is loaded (the key "
       "file '" +
           absent + "' was not opened)"},
      {short_key, "k",
       "Key 'k' not replaced: the first line of the key file '" + short_key +
           "' is not 64 hexadecimal digits"},
      {open, "k",
       "Key 'k' not replaced: the key file '" + open +
           "' is readable or writable by group or others (allow its owner "
           "only: chmod 600)"},
      {dir_.path(), "k",
       "Key 'k' not replaced: the key file '" + dir_.path() +
           "' is not a regular file"},
      {absent, "k",
       "Key 'k' not replaced: the key file '" + absent +
           "' cannot be opened: No such file or directory"},
  };
  for (const Reject &r : rejects) {
    EXPECT_EQ(replace(r.path, r.name), "Key replace error") << r.warning;
    std::vector<std::string> w = warnings();
    ASSERT_EQ(w.size(), 1u) << r.warning;
    EXPECT_EQ(w[0], "Warning 11252 " + r.warning);
  }
  // One known pseudonym is enough to show that "k" still has its first key after all the refusals.
  EXPECT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'k')"), "905-19-2331");
  EXPECT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'absent')"), std::nullopt);
}

TEST_F(PseudoFunctionsTest, KeyListShowsEachNameWithItsCheckValue) {
  EXPECT_EQ(one("SELECT gen_key_list()"), "");
  ASSERT_EQ(load(counting_, "k"), "Key load success");
  ASSERT_EQ(load(other_, "customers"), "Key load success");
  // The list is in the order of the names and not of the loads: "customers" was loaded second.
  EXPECT_EQ(one("SELECT gen_key_list()"), "customers:8788bdb8, k:3cf35b4d");
  ASSERT_EQ(replace(other_, "k"), "Key replace success");
  // Both names now show the same value, which is how the list reveals that two names hold the same
  // key.
  EXPECT_EQ(one("SELECT gen_key_list()"), "customers:8788bdb8, k:8788bdb8");
  ASSERT_EQ(one("SELECT gen_key_drop('customers')"), "Key removed");
  // The second row must repeat the list of the first and not add to it.
  for (const auto &row : rows("SELECT gen_key_list() FROM SEQUENCE(2)"))
    EXPECT_EQ(row.at(0), "k:8788bdb8");

  // A list longer than the host's result buffer comes back whole.
  std::string want = "k:8788bdb8";
  // Every entry adds 32 bytes: a separator of 2, a name of 21, a colon and 8 digits. With the 10
  // of the first entry, 60 of them make 1930. Starting at 100 keeps the numbers at three digits,
  // so byte order and loading order agree.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "rotation-test-key-" + std::to_string(100 + i);
    ASSERT_EQ(load(counting_, name), "Key load success");
    want += ", " + name + ":3cf35b4d";
  }
  const Cell got = one("SELECT gen_key_list()");
  // This guards the test itself: with shorter names the list might fit into the buffer, and the
  // comparison would no longer reach the long case.
  ASSERT_GT(want.size(), 766u);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(shows_key(*got, COUNTING_HEX));
  EXPECT_EQ(one("SELECT CHARSET(gen_key_list())"), "latin1");

  host_.query("REVOKE SUPER");
  EXPECT_EQ(one("SELECT gen_key_list()"), "ERROR: SUPER_ACL required");
  // The argument count is judged in init, so this fails as a statement even now that SUPER is
  // revoked, while the lack of SUPER alone gave a cell.
  EXPECT_NE(init_error("SELECT gen_key_list('k')")
                .find("GEN_KEY_LIST: Error: Function accepts no arguments"),
            std::string::npos);
}

TEST_F(PseudoFunctionsTest, DictionaryListShowsEachNameWithItsTermCount) {
  EXPECT_EQ(one("SELECT gen_dictionary_list()"), "");
  // The file has four lines, but "Ada" stands there twice, so the list counts 3 terms.
  ASSERT_EQ(
      one("SELECT gen_dictionary_load('" +
          dir_.write("names.txt", "Ada\nBea\nCyd\nAda\n") + "', 'names')"),
      "Dictionary load success");
  ASSERT_EQ(one("SELECT gen_dictionary_load('" +
                dir_.write("blocked.txt", "Eve\nMallory\n") + "', 'Blocked')"),
            "Dictionary load success");
  // Byte-wise order of the names; distinct terms are counted.
  EXPECT_EQ(one("SELECT gen_dictionary_list()"), "Blocked:2, names:3");
  host_.query("REVOKE SUPER");
  // Listing dictionaries works without SUPER, unlike listing keys.
  EXPECT_EQ(one("SELECT gen_dictionary_list()"), "Blocked:2, names:3");
  host_.query("GRANT SUPER");
  ASSERT_EQ(one("SELECT gen_dictionary_drop('Blocked')"), "Dictionary removed");
  EXPECT_EQ(one("SELECT gen_dictionary_list()"), "names:3");
}

/* The status variables, read as SHOW STATUS reads them: through the
 * declaration of the veilix.so that the host has loaded. */
class Status_reader {
 public:
  // RTLD_NOLOAD gives a handle only if the library is loaded already. That ensures the same copy,
  // and so the same counters, as the host uses; a fresh load would show counters of its own. The
  // handle adds a reference, which the destructor returns.
  Status_reader()
      : library_(
            dlopen(QUARN_PLUGIN_DIR "/veilix.so", RTLD_NOW | RTLD_NOLOAD)) {}
  ~Status_reader() {
    if (library_ != nullptr) dlclose(library_);
  }
  // A copy would close the same handle a second time.
  Status_reader(const Status_reader &) = delete;
  Status_reader &operator=(const Status_reader &) = delete;

  /* Every variable's name and value. */
  std::map<std::string, long long> values() const {
    std::map<std::string, long long> got;
    if (library_ == nullptr) {
      // The failure is recorded without ending the function, because a fatal check cannot be used
      // where a value is returned. The empty map then makes the caller's checks fail too.
      ADD_FAILURE() << "veilix.so is not loaded";
      return got;
    }
    const auto *plugin =
        static_cast<const st_plugin *>(dlsym(library_, QUARN_SYM_DECLARATIONS));
    // The table ends with an entry whose name is null.
    for (const status_var_decl *v = plugin->status_vars; v->name != nullptr;
         ++v) {
      // The function writes the type and the place of the value into the declaration it is given,
      // so it gets a copy and the plugin's table stays as it is.
      status_var_decl shown = *v;
      // The function may place a long long in the buffer, so the buffer is aligned for one.
      alignas(long long) char buffer[QUARN_STATUS_BUFFER_SIZE];
      const int rc =
          reinterpret_cast<quarn_status_fn>(v->value)(nullptr, &shown, buffer);
      EXPECT_EQ(rc, 0) << v->name;
      // The table entry holds a function; after the call the copy must describe a plain long long,
      // which the memcpy below relies on.
      EXPECT_EQ(shown.type, QUARN_STATUS_LONGLONG) << v->name;
      long long value = -1;
      std::memcpy(&value, shown.value, sizeof value);
      got[v->name] = value;
    }
    return got;
  }

 private:
  void *library_;
};

TEST_F(PseudoFunctionsTest, StatusVariablesCountKeysDictionariesAndTerms) {
  const Status_reader status;
  // The variables are read again on each call. A name that is absent would read as 0 because of
  // the map's operator[], so the test also checks the number of variables and later expects values
  // other than 0.
  auto counts = [&] {
    std::map<std::string, long long> v = status.values();
    return std::vector<long long>{v["veilix_keys_loaded"],
                                  v["veilix_dictionaries_loaded"],
                                  v["veilix_dictionary_terms"]};
  };
  auto bytes = [&] { return status.values()["veilix_dictionary_bytes"]; };
  EXPECT_EQ(status.values().size(), 4u);
  EXPECT_EQ(counts(), (std::vector<long long>{0, 0, 0}));
  EXPECT_EQ(bytes(), 0);

  ASSERT_EQ(load(counting_, "k"), "Key load success");
  ASSERT_EQ(load(other_, "o"), "Key load success");
  ASSERT_EQ(replace(other_, "k"), "Key replace success");
  // Two loads and one replace make two keys: a replace does not add to the count.
  EXPECT_EQ(counts(), (std::vector<long long>{2, 0, 0}));

  const std::string long_term(1000, 'x');
  ASSERT_EQ(one("SELECT gen_dictionary_load('" +
                dir_.write("a.txt", "Ada\nBea\nCyd\n") + "', 'a')"),
            "Dictionary load success");
  const long long small = bytes();
  // Each term takes at least its bytes and a pointer to it.
  EXPECT_GE(small, 3 * (3 + 8));
  ASSERT_EQ(one("SELECT gen_dictionary_load('" +
                dir_.write("b.txt", "Eve\n" + long_term + "\n") + "', 'b')"),
            "Dictionary load success");
  // The first dictionary has 3 terms and the second has 2, "Eve" and the long one.
  EXPECT_EQ(counts(), (std::vector<long long>{2, 2, 5}));
  // The growth is at least 1000 + 3 bytes of text and two pointers of 8, which makes 1019.
  EXPECT_GE(bytes() - small, 1000 + 3 + 2 * 8);

  ASSERT_EQ(one("SELECT gen_dictionary_drop('b')"), "Dictionary removed");
  ASSERT_EQ(one("SELECT gen_key_drop('k')"), "Key removed");
  EXPECT_EQ(counts(), (std::vector<long long>{1, 1, 3}));
  // Dropping the second dictionary must take off exactly what its load had added.
  EXPECT_EQ(bytes(), small);
  // A refused load changes nothing.
  ASSERT_EQ(load(counting_, "o"), "Key load error");
  EXPECT_EQ(counts(), (std::vector<long long>{1, 1, 3}));
}

TEST_F(PseudoFunctionsTest, WithoutSuperLoadAndDropOnlyAnswerTheStatus) {
  ASSERT_EQ(load(counting_, "k"), "Key load success");
  host_.query("REVOKE SUPER");
  // The status is the same for good arguments, for NULL and for a loaded key, so a caller without
  // SUPER learns nothing from it about files or keys.
  for (const std::string &sql :
       {"SELECT gen_key_load('" + counting_ + "', 'fresh')",
        std::string("SELECT gen_key_load(NULL, NULL)"),
        std::string("SELECT gen_key_drop('k')"),
        std::string("SELECT gen_key_drop(NULL)")})
    EXPECT_EQ(one(sql), "ERROR: SUPER_ACL required") << sql;
  // Pseudonyms need no privilege, and the key is still there.
  EXPECT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'k')"), "905-19-2331");
  // The refused load had a good file, so NULL here shows that it was stopped before it could add
  // the key.
  EXPECT_EQ(one("SELECT pseudo_ssn('123-45-6789', 'fresh')"), std::nullopt);
}

TEST_F(PseudoFunctionsTest, ArgumentsAreCheckedAtInit) {
  // No key or dictionary is loaded in this test: count, type and width of the arguments are judged
  // before any lookup. The empty path in the first case is a constant of width 0, which is too
  // small.
  struct Case {
    const char *sql, *want;
  } cases[] = {
      {"SELECT gen_key_load('', 'k')",
       "GEN_KEY_LOAD: Error: String argument width too small"},
      {"SELECT gen_key_load('a')",
       "GEN_KEY_LOAD: Error: Missing required arguments"},
      {"SELECT gen_key_drop(1)", "GEN_KEY_DROP: Error: Argument type mismatch"},
      {"SELECT pseudo_email('a')",
       "PSEUDO_EMAIL: Error: Missing required arguments"},
      {"SELECT pseudo_pan('a', 'k', 'x')",
       "PSEUDO_PAN: Error: Too many arguments"},
      {"SELECT pseudo_ssn(1, 'k')",
       "PSEUDO_SSN: Error: Argument type mismatch"},
      {"SELECT pseudo_us_phone('a', 2)",
       "PSEUDO_US_PHONE: Error: Argument type mismatch"},
      {"SELECT pseudo_text('a')",
       "PSEUDO_TEXT: Error: Missing required arguments"},
      {"SELECT pseudo_dictionary('a', 'd')",
       "PSEUDO_DICTIONARY: Error: Missing required arguments"},
      {"SELECT pseudo_range('1', 0, 9, 'k')",
       "PSEUDO_RANGE: Error: Argument type mismatch"},
  };
  for (const Case &c : cases)
    EXPECT_NE(init_error(c.sql).find(c.want), std::string::npos)
        << c.sql << " gave: " << init_error(c.sql);
}

TEST_F(PseudoFunctionsTest, PseudonymsOfConstantsAndNulls) {
  ASSERT_EQ(load(counting_, "k"), "Key load success");
  ASSERT_EQ(one("SELECT gen_dictionary_load('" +
                dir_.write("names.txt", "Ada\nBea\nCyd\n") + "', 'names')"),
            "Dictionary load success");
  struct Case {
    // The card number comes back as 16 digits without the blanks, and 8546295000976597 has the
    // Luhn sum 80, a multiple of ten. An input of 11 digits gives NULL. pseudo_text keeps
    // punctuation, blanks and letter case and replaces digits by digits. The widest range holds
    // 2^64 values, one more than an unsigned 64-bit integer can count, so its size cannot be
    // computed as high - low + 1. "Zed" is not in the dictionary and still gets one of its terms.
    const char *sql;
    // nullopt stands for NULL: a lower bound above the upper one, a missing key or dictionary, or
    // a NULL argument. The integer results of pseudo_range also arrive as text.
    Cell want;
  } cases[] = {
      {"SELECT pseudo_email('alice@corp.test', 'k')",
       "lrxgw.hikocez@example.com"},
      {"SELECT pseudo_pan('4111 1111 1111 1111', 'k')", "8546295000976597"},
      {"SELECT pseudo_pan('41111111111', 'k')", std::nullopt},
      {"SELECT pseudo_ssn('123-45-6789', 'k')", "905-19-2331"},
      {"SELECT pseudo_us_phone('+1 212 555 0100', 'k')", "1-555-431-4242"},
      {"SELECT pseudo_text('Hello, World 42!', 'k')", "Ijqyq, Ttyxg 11!"},
      {"SELECT pseudo_text('', 'k')", ""},
      {"SELECT pseudo_range(42, -1000, 1000, 'k')", "-495"},
      {"SELECT pseudo_range(-1, -9223372036854775808, 9223372036854775807, "
       "'k')",
       "972128127140813826"},
      {"SELECT pseudo_range(1, 7, 1, 'k')", std::nullopt},
      {"SELECT pseudo_dictionary('Ada', 'names', 'k')", "Cyd"},
      {"SELECT pseudo_dictionary('Zed', 'names', 'k')", "Ada"},
      {"SELECT pseudo_dictionary('Ada', 'missing', 'k')", std::nullopt},
      {"SELECT pseudo_email(NULL, 'k')", std::nullopt},
      {"SELECT pseudo_email('a', NULL)", std::nullopt},
      {"SELECT pseudo_email('a', 'missing')", std::nullopt},
      {"SELECT pseudo_dictionary('Ada', NULL, 'k')", std::nullopt},
      {"SELECT CHARSET(pseudo_email('a', 'k'))", "latin1"},
      {"SELECT CHARSET(pseudo_text(_utf8mb4'a', 'k'))", "utf8mb4"},
  };
  for (const Case &c : cases) EXPECT_EQ(one(c.sql), c.want) << c.sql;
}

TEST_F(PseudoFunctionsTest, ColumnsGiveThePseudonymsOfTheirConstants) {
  ASSERT_EQ(load(counting_, "k"), "Key load success");
  ASSERT_EQ(load(other_, "other"), "Key load success");
  // Each row as CSV cells, then as SQL literals (a NULL literal is not an
  // integer argument, so that row's range is NULL from the column only).
  struct Row {
    // The first three fields go into the CSV file, where \N means NULL, and the last three into
    // SQL, quoted where they are strings. The two halves of a row must name the same values, or
    // the comparison means nothing.
    const char *text_cell, *key_cell, *n_cell, *text, *key, *n;
  } table[] = {
      {"alice@corp.test", "k", "42", "'alice@corp.test'", "'k'", "42"},
      {"alice@corp.test", "other", "42", "'alice@corp.test'", "'other'", "42"},
      {"\\N", "k", "\\N", "NULL", "'k'", nullptr},
      {"alice@corp.test", "\\N", "7", "'alice@corp.test'", "NULL", "7"},
      {"alice@corp.test", "missing", "42", "'alice@corp.test'", "'missing'",
       "42"},
      {"bob", "k", "-5", "'bob'", "'k'", "-5"},
  };
  std::string csv = "text,key,n\n";
  for (const Row &r : table) {
    csv += r.text_cell;
    csv += ',';
    csv += r.key_cell;
    csv += ',';
    csv += r.n_cell;
    csv += '\n';
  }
  // The first two functions take their key name from a column, so it changes between rows of one
  // statement; pseudo_text has a constant key and a changing text.
  const auto got = rows(
      "SELECT pseudo_email(text, key), pseudo_range(n, -1000, 1000, key), "
      "pseudo_text(text, 'k') FROM '" +
      dir_.write("rows.csv", csv) + "'");
  // The loop indexes `table` by the rows received, so a different count must stop the test here.
  ASSERT_EQ(got.size(), std::size(table));
  for (size_t i = 0; i < got.size(); ++i) {
    const Row &r = table[i];
    // The constant form runs as a statement of its own, with the values known at init, and must
    // agree with the row taken from the column.
    EXPECT_EQ(got[i][0], one(select("pseudo_email", {r.text, r.key})))
        << "row " << i;
    EXPECT_EQ(got[i][1],
              r.n == nullptr
                  ? std::nullopt
                  : one(select("pseudo_range", {r.n, "-1000", "1000", r.key})))
        << "row " << i;
    EXPECT_EQ(got[i][2], one(select("pseudo_text", {r.text, "'k'"})))
        << "row " << i;
  }
  // The first two rows differ in the key name alone. Without this check, a function that ignored
  // the key would pass the whole loop.
  EXPECT_NE(got[0][0], got[1][0]) << "another key, another pseudonym";
}

/* Runs `statements` in a quarn-host process of its own; its standard
 * output, or "" when it fails. */
std::string run_host(const Temp_dir &dir, const std::string &statements) {
  // The second run overwrites this file with the same statements.
  const std::string script = dir.write("script.sql", statements);
  const std::string command =
      std::string(QUARN_HOST_BIN) +
      " --batch --skip-column-names --plugin-dir=" + QUARN_PLUGIN_DIR +
      " --log-error=" + dir.path() + "/error.log " + script;
  FILE *out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  // The output has been read to its end before pclose waits for the process, so the process cannot
  // block on a full pipe. A status other than 0 discards the text, even if some lines had been
  // printed.
  return pclose(out) == 0 ? text : "";
}

// Each run is a new process with an empty registry, so an answer that depended on a random seed,
// an address or the time would differ between the two.
TEST(PseudonymProcesses, TwoRunsOfTheHostGiveTheSamePseudonyms) {
  Temp_dir dir;
  const std::string key = key_file(dir, "k.key", COUNTING_HEX + "\n");
  const std::string other = key_file(dir, "o.key", OTHER_HEX + "\n");
  const std::string csv =
      dir.write("people.csv", "ssn\n123-45-6789\n987-65-4321\n555-12-3456\n");
  const std::string statements =
      "INSTALL PLUGIN veilix SONAME 'veilix.so';\n"
      "CREATE FUNCTION gen_key_load RETURNS STRING SONAME 'veilix.so';\n"
      "CREATE FUNCTION pseudo_email RETURNS STRING SONAME 'veilix.so';\n"
      "CREATE FUNCTION pseudo_ssn RETURNS STRING SONAME 'veilix.so';\n"
      "SELECT gen_key_load('" +
      key +
      "', 'k');\n"
      "SELECT gen_key_load('" +
      other +
      "', 'o');\n"
      "SELECT pseudo_email('alice@corp.test', 'k'), pseudo_ssn(ssn, 'k'), "
      "pseudo_ssn(ssn, 'o') FROM '" +
      csv + "';\n";
  const std::string first = run_host(dir, statements);
  const std::string second = run_host(dir, statements);
  // Two failed runs would both give "" and compare as equal, so this check has to come first.
  ASSERT_NE(first, "");
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find("Key load success\nKey load success\n"
                       "lrxgw.hikocez@example.com\t"),
            std::string::npos)
      << first;
  // Another key gives other SSNs for the same rows.
  std::set<std::string> under_k, under_o;
  // The email column is the pseudonym of a constant, so "lrxgw" marks the start of each result
  // row.
  size_t line = first.find("lrxgw");
  while (line != std::string::npos) {
    // a is the start of the second column and b that of the third, each just behind a tab.
    const size_t a = first.find('\t', line) + 1, b = first.find('\t', a) + 1;
    // A pseudonym such as 905-19-2331 is 11 characters long.
    under_k.insert(first.substr(a, 11));
    under_o.insert(first.substr(b, 11));
    // Searching on from the third column finds the start of the next row, or npos after the last
    // one, which ends the loop.
    line = first.find("lrxgw", b);
  }
  // Three different inputs must give three different pseudonyms. It also shows that the loop above
  // really found all three rows.
  EXPECT_EQ(under_k.size(), 3u);
  for (const std::string &s : under_k) EXPECT_EQ(under_o.count(s), 0u) << s;

  std::string log;
  {
    FILE *f = std::fopen((dir.path() + "/error.log").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0)
      log.append(buffer, n);
    if (f != nullptr) std::fclose(f);
  }
  // The log is written by the host process, out of reach of the fixture's own check of the error
  // log, so it is searched here.
  EXPECT_FALSE(shows_key(log, COUNTING_HEX)) << log;
  EXPECT_FALSE(shows_key(log, OTHER_HEX)) << log;
}

}  // namespace
