// quarn-host reading its input as it arrives: results before the input ends,
// a long script in bounded memory, and SOURCE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

using quarn_test::Host_process;

// A scratch directory that deletes the files registered with it and then itself. rmdir removes
// only an empty directory, so a file made here has to be registered through write() or add().
class Temp_dir {
 public:
  Temp_dir() {
    // mkdtemp replaces the X's in place, which is why this is a writable array and not a pointer
    // to a literal.
    char name[] = "/tmp/quarn_cli_input_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~Temp_dir() {
    for (const std::string &f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  std::string write(const std::string &name, const std::string &content) {
    std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is handed on.
    std::ofstream(file, std::ios::binary) << content;
    files_.push_back(file);
    return file;
  }
  // Registers a path for removal without creating the file, for tests that write it themselves or
  // need its name first.
  std::string add(const std::string &name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(Quarn_host_input,
     each_result_is_shown_before_the_next_statement_is_written) {
  // Each write is answered while standard input stays open; a statement
  // split over two writes runs once, when its ';' arrives.
  struct Step {
    const char *write;
    const char *out;  // what must appear next; empty: nothing to wait for
    const char *err;
  };
  // The failing call is statement 5 because the split SELECT counts once, and the semicolons
  // inside quotes and the comment end nothing.
  const Step steps[] = {
      {"SELECT 'a;b';\n", "a;b\n", ""},
      {"SELECT 'c' -- d;e\n;\n", "c\n", ""},
      {"SELECT 'it\\'s;' AS x;", "it's;\n", ""},  // no line end after the ';'
      {"SELECT 'split", "", ""},
      {" over;writes';\n", "split over;writes\n", ""},
      {"SELECT nosuch(1);\n", "",
       "ERROR at statement 5: Unknown function 'nosuch'\n"},
      {"SELECT 'still here';\n", "still here\n", ""},
  };
  Host_process host =
      Host_process::with_pipes({"--batch", "--skip-column-names"});
  for (const Step &s : steps) {
    // Standard input stays open here, so a host that waited for the end of input before answering
    // would run into the limit of wait_for().
    host.type(s.write);
    if (*s.out) {
      EXPECT_TRUE(host.out.wait_for(s.out))
          << s.write << " gave " << host.out.seen;
    }
    if (*s.err) {
      EXPECT_TRUE(host.err.wait_for(s.err))
          << s.write << " gave " << host.err.seen;
    }
  }
  // The end of input lets the host finish. Both pipes are then read to their end before
  // wait_exit(), which reads nothing itself: a host blocked on a full pipe would be killed there
  // and reported as -1.
  host.close_input();
  ASSERT_TRUE(host.out.drain());
  ASSERT_TRUE(host.err.drain());
  EXPECT_EQ(host.wait_exit().status, 1);
  // The whole text is compared as well, since wait_for() skips over unexpected output in front of
  // a match.
  EXPECT_EQ(host.out.seen, "a;b\nc\nit's;\nsplit over;writes\nstill here\n");
  EXPECT_EQ(host.err.seen, "ERROR at statement 5: Unknown function 'nosuch'\n");
}

TEST(Quarn_host_input, a_closed_output_stops_the_input_and_fails) {
  // Results that cannot be written are not run on into the void, and the
  // exit status does not say all went well.
  Host_process host = Host_process::with_pipes({"--batch"});
  // Closed before anything is typed, so the very first result already has no reader.
  host.close_output();
  // If the second statement ran, its unknown function would add an error line; the exact
  // comparison of the error text below rules that out.
  host.type("SELECT 1; SELECT nosuch(2);\n");
  host.close_input();
  ASSERT_TRUE(host.err.drain());
  EXPECT_EQ(host.wait_exit().status, 1);
  EXPECT_EQ(host.err.seen,
            "quarn-host: standard output was closed; no further statement "
            "ran\n");
}

TEST(Quarn_host_input, a_million_statements_need_the_memory_of_one) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "an AddressSanitizer build's resident set counts its quarantine";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // For compilers that report the sanitizer through __has_feature. The check is nested because a
  // preprocessor without that operator could not parse the call.
  GTEST_SKIP()
      << "an AddressSanitizer build's resident set counts its quarantine";
#endif
#endif
  // Keep this a multiple of 10000: the file is written in whole blocks, and a remainder would be
  // dropped and break the count below.
  constexpr long STATEMENTS = 1000000;
  Temp_dir dir;
  std::string small = dir.write("small.sql", "SELECT 1;\n");
  std::string large = dir.add("large.sql");
  {
    std::ofstream out(large, std::ios::binary);
    std::string block;
    // One block is 10000 lines of 10 bytes; 100 blocks make the million statements.
    for (int i = 0; i < 10000; ++i) block += "SELECT 1;\n";
    for (long i = 0; i < STATEMENTS / 10000; ++i) out << block;
    out << "SELECT 'last';\n";
  }
  // Each line "SELECT 1;\n" has 10 bytes, so this is 10000000 / 1024 = 9765 KiB, and the peak may
  // exceed the baseline by less than 4882 KiB.
  const long input_kb = (STATEMENTS * 10) / 1024;

  auto run = [](const std::string &input, std::string &out) {
    Host_process host =
        Host_process::with_pipes({"--batch", "--skip-column-names"}, input);
    // Input comes from a file and ends by itself, so no close_input() is needed. The limit is
    // longer than the default because a million results have to arrive.
    EXPECT_TRUE(host.out.drain(std::chrono::seconds(50)));
    out = std::move(host.out.seen);
    return host.wait_exit();
  };
  std::string out;
  quarn_test::Exit baseline = run(small, out);
  ASSERT_EQ(baseline.status, 0);
  quarn_test::Exit big = run(large, out);
  ASSERT_EQ(big.status, 0);
  // Every statement ran, in order, up to the last.
  EXPECT_EQ(static_cast<long>(std::count(out.begin(), out.end(), '\n')),
            STATEMENTS + 1);
  // The last 7 characters are "1\nlast\n": the marker statement came last, right after an ordinary
  // result.
  EXPECT_EQ(out.substr(out.size() - 7), "1\nlast\n");
  // Keeping the input, let alone its parsed statements, would take more than
  // half its size on top of what one statement needs.
  EXPECT_LT(big.max_rss_kb, baseline.max_rss_kb + input_kb / 2)
      << "peak " << big.max_rss_kb << " KiB, one statement "
      << baseline.max_rss_kb << " KiB, input " << input_kb << " KiB";
}

TEST(Quarn_host_input, source_runs_a_script_and_names_it_in_its_errors) {
  auto lines = [](std::initializer_list<std::string> all) {
    std::string out;
    for (const std::string &l : all) out += l + "\n";
    return out;
  };
  Temp_dir dir;
  // The last statement has neither ';' nor line end, so the end of the script must complete it.
  // The error before it must not stop the script.
  std::string fail = dir.write(
      "fail.sql", "SELECT 'inner 1';\nSELECT nosuch(2);\nSELECT 'inner 3'");
  // The path is needed before the content, because the script names itself. write() registers it a
  // second time, and the extra remove at cleanup just fails unnoticed.
  std::string self = dir.add("self.sql");
  dir.write("self.sql", lines({"SELECT 'deeper';", "SOURCE '" + self + "';"}));
  std::string missing = dir.path() + "/missing.sql";
  std::string session =
      dir.write("session.sql", lines({
                                   "SELECT 'before';",
                                   "SOURCE '" + fail + "';",
                                   "SELECT 'after';",
                                   "\\. " + fail,
                                   "SOURCE '" + missing + "';",
                                   "SOURCE " + fail + ";",
                                   "SOURCE '" + self + "';",
                                   "SOURCE '/dev/zero';",
                                   "SELECT 'end';",
                               }));
  std::string deeper;
  // Each level of self.sql prints one line and then sources itself. Sixteen levels run, and the
  // sixteenth is refused when it asks for a seventeenth.
  for (int i = 0; i < 16; ++i) deeper += "deeper\n";
  const std::string inner = "inner 1\ninner 3\n";
  const std::string want_out =
      "before\n" + inner + "after\n" + inner + deeper + "end\n";
  // A sourced script counts its own statements, so both runs of fail.sql report statement 2. The
  // session's count goes on undisturbed: its errors are at 5, 6 and 8, while statement 7 fails
  // inside self.sql.
  const std::string want_err = lines({
      "ERROR at statement 2 of '" + fail + "': Unknown function 'nosuch'",
      "ERROR at statement 2 of '" + fail + "': Unknown function 'nosuch'",
      "ERROR at statement 5: can't read script '" + missing +
          "': No such file or directory",
      ("ERROR at statement 6: SOURCE needs one file name in quotes, as in "
       "SOURCE 'file.sql'"),
      "ERROR at statement 2 of '" + self + "': SOURCE '" + self +
          "': scripts nested more than 16 deep",
      ("ERROR at statement 8: can't read script '/dev/zero': not a file or "
       "a pipe"),
  });
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
  };
  // The same session is given once as standard input and once as a script argument. Both must
  // print the same, so the session script itself does not count towards the nesting limit.
  const Case cases[] = {
      {"standard input", {"--batch", "--skip-column-names"}, session},
      {"script", {"--batch", "--skip-column-names", session}, ""},
  };
  for (const Case &c : cases) {
    Host_process host = Host_process::with_pipes(c.args, c.input);
    host.close_input();
    ASSERT_TRUE(host.out.drain()) << c.name;
    ASSERT_TRUE(host.err.drain()) << c.name;
    EXPECT_EQ(host.wait_exit().status, 1) << c.name;
    EXPECT_EQ(host.out.seen, want_out) << c.name;
    EXPECT_EQ(host.err.seen, want_err) << c.name;
  }
}

}  // namespace
