// The five dictionary functions through the stand-in host's SQL, with
// veilix.so loaded the way the host loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/host.h"
#include "temp_dir.h"

// Exhausted memory, on demand: while `fail_large_allocations` is set, every
// allocation of a megabyte or more fails, as in a host short of memory,
// whether it comes from operator new or maps memory (the loader maps a
// block of the file's size and a megabyte, which it reads into). The
// program exports its symbols (CMakeLists.txt), so that veilix.so's calls
// of mmap come here. ThreadSanitizer's runtime owns operator new, so its
// builds cannot test it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEILIX_TEST_NO_ALLOCATION_FAILURE
#endif
#endif
#ifdef __SANITIZE_THREAD__
#define VEILIX_TEST_NO_ALLOCATION_FAILURE
#endif

namespace {
// Atomic because the allocators below read it on whichever thread allocates. It is false except
// around the one statement that is to run short of memory.
std::atomic<bool> fail_large_allocations{false};
}  // namespace

#ifndef VEILIX_TEST_NO_ALLOCATION_FAILURE
// Every form that pairs with free, so that no block is ever given back to
// an allocator other than the one that made it (AddressSanitizer checks).
// GCC, inlining these into the library's allocators, takes the free of a
// block that this operator new made with malloc for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global allocator. The limit is inclusive: 1048576 bytes fail, 1048575 do not. A
// request for zero bytes asks malloc for one, since malloc(0) may return null, which would be
// taken for exhausted memory here.
void *operator new(std::size_t size) {
  if (fail_large_allocations.load() && size >= (1u << 20))
    throw std::bad_alloc();
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
// Takes the place of the C library's mmap for callers that resolve the symbol to this program. C
// linkage is needed for the name to match.
extern "C" void *mmap(void *address, size_t length, int protection, int flags,
                      int fd, off_t offset) {
  using Mmap = void *(*)(void *, size_t, int, int, int, off_t);
  // Looks up the next definition in the search order; calling mmap by its name here would recurse
  // without end. The static keeps the result, so the lookup is done once.
  static const auto next = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  if (fail_large_allocations.load() && length >= (1u << 20)) {
    // Fails the way the real call does, with MAP_FAILED and errno, because callers compare with
    // MAP_FAILED and not with null.
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(address, length, protection, flags, fd, offset);
}
// Turns the exception of the throwing form into null. Letting it escape a noexcept function would
// end the program.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return operator new(size, std::nothrow);
}
// Each form of new above gets its block from malloc, so each form of delete gives it to free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

using quarn::Cell;

// The SQL names the fixture creates. gen_blacklist is the older name of gen_blocklist; its
// argument errors are expected under GEN_BLOCKLIST.
const char *const k_functions[] = {
    "gen_dictionary_load", "gen_dictionary_drop", "gen_dictionary",
    "gen_blocklist",       "gen_blacklist",       "gen_dictionary_list"};

// Gives each test a new host with the plugin and its functions installed, and a folder with two
// small dictionary files. Nothing is loaded yet: tests load what they need. Several load 'names'
// and expect success, so no dictionary may outlive the host of an earlier test.
class DictionaryFunctionsTest : public ::testing::Test {
 protected:
  // options() is static because it runs while the members are still being built.
  DictionaryFunctionsTest() : host_(options()) {
    host_.query("INSTALL PLUGIN veilix SONAME 'veilix.so'");
    for (const char *f : k_functions)
      host_.query(std::string("CREATE FUNCTION ") + f +
                  " RETURNS STRING SONAME 'veilix.so'");
    // One file has CR LF line ends and the other LF, so both kinds pass through the functions; the
    // terms come out without them.
    names_ = dir_.write("names.txt", "Ada\r\nBea\r\nCyd\r\n");
    block_ = dir_.write("block.txt", "Mallory\nEve\n");
  }
  ~DictionaryFunctionsTest() override {
    // Every hold the functions took was given back.
    EXPECT_EQ(host_.held_locks(), 0);
    // Each lock taken counts as a read or a write wait, and each must have its unlock. This runs
    // after the test body, so it also covers the paths on which a function refused its arguments
    // or failed.
    quarn::Lock_counts counts = host_.lock_counts("");
    EXPECT_EQ(counts.read_waits + counts.write_waits, counts.unlocks);
  }

  static quarn::Host_options options() {
    quarn::Host_options o;
    o.plugin_dir = QUARN_PLUGIN_DIR;
    return o;
  }

  // The single value of a one-row, one-column statement.
  Cell one(const std::string &sql) {
    // The size checks do not stop the test, because ASSERT macros cannot be used in a function
    // that returns a value. The text "<no row>" is returned instead, which keeps a missing row
    // distinct from an SQL NULL.
    quarn::Result_set r = host_.query(sql);
    EXPECT_EQ(r.rows.size(), 1u) << sql;
    EXPECT_EQ(r.rows.empty() ? 0 : r.rows[0].size(), 1u) << sql;
    return r.rows.empty() || r.rows[0].empty() ? Cell("<no row>")
                                               : r.rows[0][0];
  }
  // The first column of every row.
  std::vector<Cell> column(const std::string &sql) {
    std::vector<Cell> cells;
    for (const auto &row : host_.query(sql).rows) cells.push_back(row.at(0));
    return cells;
  }
  // Path and name are pasted into the statement unescaped, so they must hold no quote, and a
  // backslash in them is read as an SQL escape. A NULL result becomes the text "NULL" and so fails
  // a comparison with any status.
  std::string load(const std::string &path, const std::string &name) {
    return one("SELECT gen_dictionary_load('" + path + "', '" + name + "')")
        .value_or("NULL");
  }
  // Gives the error of the first statement that failed, or an empty text if all succeeded, in
  // which a search for a message finds nothing.
  std::string init_error(const std::string &sql) {
    for (const quarn::Statement_result &r : host_.execute(sql))
      if (!r.ok) return r.error;
    return "";
  }
  /* The one value of `sql` and its warnings, run in a child process as the
   * account nobody (65534). */
  std::pair<std::string, std::vector<std::string>> as_nobody(
      const std::string &sql) {
    int out[2];
    if (pipe(out) != 0) return {"<no pipe>", {}};
    // The child gets a copy of the host with its loaded dictionaries, so names taken in the parent
    // are taken there too. What the child loads stays in the child.
    const pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      std::string text = "<no privileges dropped>";
      // The group goes first: once the user is no longer root, the process may not change its
      // group.
      if (setgid(65534) == 0 && setuid(65534) == 0) {
        text = one(sql).value_or("NULL");
        for (const std::string &w : host_.warnings()) text += "\n" + w;
      }
      const ssize_t n = write(out[1], text.data(), text.size());
      // Leaves without running destructors or exit handlers, so the child's copies of the fixture
      // and of the test framework do no cleanup or reporting of their own.
      _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // The parent has to close its copy of the writing end, or the read below would never see the
    // end of the data.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waiting for the child. In the opposite order, a child with more
    // output than the pipe holds would block in write while the parent blocked in waitpid.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits at line feeds, the last piece being added after the loop: "A\nB\nC" gives the value
    // "A" and the warnings "B" and "C". A value or warning that held a line feed itself would be
    // split too.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    std::string value = lines.front();
    lines.erase(lines.begin());
    return {value, lines};
  }

  // Declared before the host, so the folder is built first and destroyed last.
  Temp_dir dir_;
  quarn::Host host_;
  std::string names_, block_;
};

TEST_F(DictionaryFunctionsTest, StatusTextsWithSuper) {
  EXPECT_EQ(load(names_, "names"), "Dictionary load success");
  EXPECT_EQ(load(names_, "names"), "Dictionary load error");  // taken
  EXPECT_EQ(load(dir_.path() + "/absent.txt", "other"),
            "Dictionary load error");
  // A file of empty lines opens and reads well but holds no term, which counts as a failed load.
  EXPECT_EQ(load(dir_.write("empty.txt", "\n\n"), "other"),
            "Dictionary load error");
  // Neither failed load may leave an empty or partial dictionary behind under the name.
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

/* Each refused load pushes one warning that says why; the session goes on
 * and the name stays free. */
TEST_F(DictionaryFunctionsTest, EveryLoadErrorWarnsWhy) {
  // Takes the name that the first cause below needs to find occupied.
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string locked = dir_.write("locked.txt", "a\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // Reading the process's own memory from address 0 fails with EIO.
  const std::string unreadable = "/proc/self/mem";
  // One byte over the limit of 16777216, placed on the second line so that the line number in the
  // warning is tested too.
  const std::string too_long =
      dir_.write("long.txt", "short\n" + std::string((16 << 20) + 1, 'x'));
  // How the statement is run: directly, under an unprivileged account, or with large allocations
  // failing.
  enum How { PLAIN, AS_NOBODY, SHORT_OF_MEMORY };
  // Some causes depend on detail. The taken name comes with an absent file, so the warning shows
  // that the name is checked first. "/x" below a regular file gives "Not a directory". The "\\0"
  // reaches SQL as a backslash and a zero, which the string literal turns into a zero byte.
  struct Cause {
    const char *what;
    std::string path;
    const char *name;
    How how;
    std::string why;
  } causes[] = {
      {"taken name", dir_.path() + "/absent", "names", PLAIN,
       "a dictionary named 'names' is already loaded"},
      {"not found", dir_.path() + "/absent", "d", PLAIN,
       "the dictionary file does not exist"},
      {"permission denied", locked, "d", AS_NOBODY,
       "permission to read the dictionary file is denied"},
      {"other open failure", names_ + "/x", "d", PLAIN,
       "the dictionary file cannot be opened: Not a directory"},
      {"zero byte in the path", names_ + "\\0.txt", "d", PLAIN,
       "the dictionary file path holds a zero byte"},
      {"a FIFO", fifo, "d", PLAIN, "the dictionary file is not a regular file"},
      {"a device", "/dev/zero", "d", PLAIN,
       "the dictionary file is not a regular file"},
      {"a folder", dir_.path(), "d", PLAIN,
       "the dictionary file is not a regular file"},
      {"I/O error", unreadable, "d", PLAIN,
       "the dictionary file cannot be read at line 1: Input/output error"},
      {"term too long", too_long, "d", PLAIN,
       "line 2 of the dictionary file holds a term of more than 16777216 "
       "bytes"},
      {"no term", dir_.write("blank.txt", "\n\r\n"), "d", PLAIN,
       "the dictionary file holds no term"},
      {"out of memory", names_, "d", SHORT_OF_MEMORY,
       "out of memory while loading the dictionary file"},
  };
  for (const Cause &c : causes) {
    const std::string sql =
        "SELECT gen_dictionary_load('" + c.path + "', '" + c.name + "')";
    std::string status;
    std::vector<std::string> warnings;
    if (c.how == AS_NOBODY && geteuid() == 0) {
      // Root may read any file: the load runs in a child that has dropped
      // to the unprivileged account.
      std::tie(status, warnings) = as_nobody(sql);
    } else if (c.how == SHORT_OF_MEMORY) {
#ifdef VEILIX_TEST_NO_ALLOCATION_FAILURE
      // The case is reported as skipped by hand, since GTEST_SKIP would end the whole test and
      // lose the other causes.
      std::printf("[ SKIPPED  ] %s: operator new belongs to the sanitizer\n",
                  c.what);
      continue;
#else
      // The flag is up only while the statement runs, so that the test's own allocations are not
      // hit. names.txt is tiny, but the loader's block is a megabyte larger than the file and
      // therefore fails.
      fail_large_allocations = true;
      status = one(sql).value_or("NULL");
      fail_large_allocations = false;
      warnings = host_.warnings();
#endif
    } else {
      status = one(sql).value_or("NULL");
      warnings = host_.warnings();
    }
    EXPECT_EQ(status, "Dictionary load error") << c.what;
    // Comparing the whole list also proves that there is exactly one warning.
    EXPECT_EQ(warnings, std::vector<std::string>{"Warning 11252 Dictionary '" +
                                                 std::string(c.name) +
                                                 "' not loaded: " + c.why})
        << c.what;
  }
  // After all the refusals the name 'd' is still unknown, and a good file loads under it without a
  // warning left over.
  EXPECT_EQ(one("SELECT gen_dictionary('d')"), std::nullopt);
  EXPECT_EQ(load(names_, "d"), "Dictionary load success");
  EXPECT_TRUE(host_.warnings().empty());
}

TEST_F(DictionaryFunctionsTest, WithoutSuperLoadAndDropOnlyAnswerTheStatus) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  host_.query("REVOKE SUPER");
  // The percent sign marks where the path of names.txt goes, as it is known only at run time.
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
    // The NULL arguments get the same answer as the others, so the privilege decides before the
    // arguments are looked at.
    EXPECT_EQ(one(sql), "ERROR: SUPER_ACL required") << sql;
  }
  // Nothing changed, and drawing needs no privilege.
  EXPECT_EQ(one("SELECT gen_dictionary('fresh')"), std::nullopt);
  EXPECT_TRUE(one("SELECT gen_dictionary('names')").has_value());
  EXPECT_EQ(one("SELECT gen_blocklist('Zoe', 'names', 'names')"), "Zoe");
  host_.query("GRANT SUPER");
  // Success here also shows that the refused drop above left the dictionary in place.
  EXPECT_EQ(one("SELECT gen_dictionary_drop('names')"), "Dictionary removed");
}

TEST_F(DictionaryFunctionsTest, ARegisteredNameIsRefusedWithoutOpeningTheFile) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  std::string other = dir_.write("other.txt", "Zed\n");
  // Non-blocking, so that reading without a pending event fails at once instead of waiting for
  // one.
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, other.c_str(), IN_OPEN), 0);

  EXPECT_EQ(load(other, "names"), "Dictionary load error");
  char events[4096];
  // A negative result means that no open was recorded. An event would give a positive byte count.
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the file was opened";
  // The first dictionary is untouched.
  EXPECT_EQ(one("SELECT gen_blocklist('Zed', 'names', 'names')"), "Zed");

  // A free name does open it: the watch sees that.
  EXPECT_EQ(load(other, "other"), "Dictionary load success");
  // Without this counterpart, a watch that never reports anything would pass the check above.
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
  // The name that was refused three times is still free.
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
  // Constant NULLs, and empty texts given to the drawing functions, pass the initialisation and
  // give a NULL row. Only the load function refuses a constant empty text up front.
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
  // In the file \N is a NULL and "" an empty text. The five rows are a NULL name, a NULL path, an
  // empty path, an empty name and a complete pair, so only the last loads. A bad row does not stop
  // the ones after it.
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
  // The message is searched for within the error, so text around it does not matter.
  for (const Case &c : cases)
    EXPECT_NE(init_error(c.sql).find(c.want), std::string::npos)
        << c.sql << " gave: " << init_error(c.sql);
}

TEST_F(DictionaryFunctionsTest, DrawsAreTermsOfTheDictionaryAndVaryByRow) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  std::set<std::string> seen;
  for (const Cell &c :
       column("SELECT gen_dictionary('names') FROM SEQUENCE(200)")) {
    ASSERT_TRUE(c.has_value());
    seen.insert(*c);
  }
  // Equality works both ways: nothing foreign is drawn, and each term turns up. If the three are
  // equally likely, the chance that 200 rows miss one is about 3 * (2/3)^200, far below anything
  // that could make the test unsteady.
  EXPECT_EQ(seen, (std::set<std::string>{"Ada", "Bea", "Cyd"}));

  ASSERT_EQ(load(dir_.write("solo.txt", "Only One"), "solo"),
            "Dictionary load success");
  // With a single term the result is fixed, so each row can be compared exactly.
  for (const Cell &c :
       column("SELECT gen_dictionary('solo') FROM SEQUENCE(20)"))
    EXPECT_EQ(c, "Only One");
}

TEST_F(DictionaryFunctionsTest, CaseAndBlanksAreSignificant) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  ASSERT_EQ(load(dir_.write("upper.txt", "UPPER\n"), "Names"),
            "Dictionary load success");
  // 'Names' and 'names' are loaded side by side, and "UPPER" is only in the first, so the result
  // tells which one was used.
  EXPECT_EQ(one("SELECT gen_dictionary('Names')"), "UPPER");
  EXPECT_EQ(one("SELECT gen_dictionary('names ')"), std::nullopt);
  EXPECT_EQ(one("SELECT gen_dictionary('NAMES')"), std::nullopt);
  // Only the exact bytes of a listed term are replaced.
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  for (const char *term : {"eve", "Eve ", " Eve", "EVE"})
    EXPECT_EQ(one(std::string("SELECT gen_blocklist('") + term +
                  "', 'block', 'Names')"),
              term);
  // The exact bytes are listed, and the one-term replacement dictionary makes the result certain.
  EXPECT_EQ(one("SELECT gen_blocklist('Eve', 'block', 'Names')"), "UPPER");
}

TEST_F(DictionaryFunctionsTest, BlocklistReplacesOnlyListedTerms) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  const std::set<std::string> names{"Ada", "Bea", "Cyd"};
  struct Case {
    const char *term, *blocklist, *replacement;
    // Which outcome applies follows from two rules: a missing blocklist gives NULL whatever the
    // term, and the replacement dictionary matters only for a listed term. So "Trent" comes back
    // even when the replacement is missing, while "Mallory" gives NULL.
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
  // Both names must behave alike in each case.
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
          // The result is tested for NULL before it is dereferenced. A replacement is random, so
          // only its membership can be checked.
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

TEST_F(DictionaryFunctionsTest, EachRowUsesTheNamesAndTermOfItsOwnColumns) {
  ASSERT_EQ(load(names_, "names"), "Dictionary load success");
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  const std::set<std::string> names{"Ada", "Bea", "Cyd"},
      blocked{"Mallory", "Eve"};
  // The names change from row to row, so a dictionary remembered from an earlier row would show up
  // as a wrong result. `drawn` points to the terms of the row's replacement dictionary and serves
  // both queries.
  struct Row {
    const char *term, *blocklist, *replacement;
    const std::set<std::string> *drawn;  // null: the row gives NULL
    Cell blocklisted;  // the term itself, or nullopt: compare with drawn
  } rows[] = {
      {"Mallory", "block", "names", &names, std::nullopt},
      {"Trent", "block", "names", &names, Cell("Trent")},
      {"Mallory", "block", "missing", nullptr, std::nullopt},
      {"Eve", "block", "block", &blocked, std::nullopt},
      {"Trent", "missing", "names", &names, std::nullopt},
      {"Eve", "block", "names", &names, std::nullopt},
      {"Trent", "block", "block", &blocked, Cell("Trent")},
  };
  std::string csv = "term,blocklist,replacement\n";
  for (const Row &r : rows)
    csv += std::string(r.term) + "," + r.blocklist + "," + r.replacement + "\n";
  const std::string path = dir_.write("rows.csv", csv);
  const std::vector<Cell> drawn =
      column("SELECT gen_dictionary(replacement) FROM '" + path + "'");
  const std::vector<Cell> replaced = column(
      "SELECT gen_blocklist(term, blocklist, replacement) FROM '" + path + "'");
  // The loop indexes both results by row number, so a wrong count has to stop the test here.
  ASSERT_EQ(drawn.size(), std::size(rows));
  ASSERT_EQ(replaced.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row &r = rows[i];
    const std::string what =
        std::string(r.term) + "," + r.blocklist + "," + r.replacement;
    if (r.drawn == nullptr) {
      EXPECT_EQ(drawn[i], std::nullopt) << what;
    } else {
      EXPECT_TRUE(drawn[i] && r.drawn->count(*drawn[i])) << what;
    }
    const bool blocklist_missing = std::string(r.blocklist) == "missing";
    // The order of the branches matters: a missing dictionary is handled first, then an unlisted
    // term, which comes back as it is, and what remains is a draw. Expecting NULL for any missing
    // replacement holds only because that row's term, "Mallory", is listed. A row with an unlisted
    // term and a missing replacement would return the term and need a branch of its own.
    if (blocklist_missing || r.drawn == nullptr)
      EXPECT_EQ(replaced[i], std::nullopt) << what;
    else if (r.blocklisted)
      EXPECT_EQ(replaced[i], r.blocklisted) << what;
    else
      EXPECT_TRUE(replaced[i] && r.drawn->count(*replaced[i]))
          << what << " -> " << replaced[i].value_or("NULL");
  }
}

TEST_F(DictionaryFunctionsTest, TheOlderNameWarnsOncePerStatement) {
  ASSERT_EQ(load(block_, "block"), "Dictionary load success");
  // Five rows, so a warning pushed per row instead of per statement would give five.
  column("SELECT gen_blacklist('Trent', 'block', 'block') FROM SEQUENCE(5)");
  std::vector<std::string> warnings = host_.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix: level and code.
  EXPECT_EQ(warnings[0].rfind("Warning 1287 ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("gen_blacklist"), std::string::npos);
  EXPECT_NE(warnings[0].find("gen_blocklist"), std::string::npos);
  EXPECT_LT(warnings[0].find("gen_blacklist"),
            warnings[0].find("gen_blocklist"))
      << "the old name comes first, then the one to use";

  column("SELECT gen_blocklist('Trent', 'block', 'block') FROM SEQUENCE(5)");
  // The name in use gives no warning, and the one from the statement before is gone.
  EXPECT_TRUE(host_.warnings().empty());
}

}  // namespace
