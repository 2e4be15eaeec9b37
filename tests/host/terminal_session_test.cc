// quarn-host at a terminal, driven through a pseudo-terminal of the test's
// own: prompts, errors, Ctrl-C, Ctrl-D, quit and the history file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_process.h"

namespace {

using quarn_test::Host_process;

constexpr const char *PROMPT = "quarn> ";
constexpr const char *MORE = "    -> ";

class Home_dir {
 public:
  Home_dir() {
    char name[] = "/tmp/quarn_terminal_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~Home_dir() {
    for (const char *f : {"/.quarn_history", "/fail.sql"})
      std::remove((path_ + f).c_str());
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }
  std::string history() const {
    std::ifstream in(path_ + "/.quarn_history");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(Quarn_host_terminal,
     prompts_runs_each_statement_and_survives_errors_and_ctrl_c) {
  Home_dir home;
  std::string fail = home.path() + "/fail.sql";
  std::ofstream(fail) << "SELECT 'sourced' AS s;\nSELECT nosuch(2);\n";
  // Each step types its keys and waits for what the terminal must show,
  // in order. After Ctrl-C the half-typed statement is gone: the next one
  // runs alone and is numbered as if it had never been typed.
  struct Step {
    std::string keys;
    std::vector<std::string> shown;
  };
  const Step steps[] = {
      {"", {PROMPT}},
      {"SELECT 'one'\r", {MORE}},
      {"AS n;\r", {"| n   |", "| one |", PROMPT}},
      {"SELECT nosuch(1);\r",
       {"ERROR at statement 2: Unknown function 'nosuch'", PROMPT}},
      {"SELECT 'half\r", {MORE}},
      {"typed;", {"typed;"}},
      {"\x03", {PROMPT}},
      {"SELECT 'after' AS a; SELECT nosuch(4);\r",
       {"| after |", "ERROR at statement 4: Unknown function 'nosuch'",
        PROMPT}},
      {"SOURCE '" + fail + "';\r",
       {"| sourced |",
        "ERROR at statement 2 of '" + fail + "': Unknown function 'nosuch'",
        PROMPT}},
      {"SELECT 'last' AS l;\r", {"| last |", PROMPT}},
  };
  Host_process host = Host_process::on_terminal({"--no-history"}, home.path());
  for (const Step &s : steps) {
    host.type(s.keys);
    for (const std::string &want : s.shown)
      ASSERT_TRUE(host.out.wait_for(want))
          << "after " << s.keys << " no " << want << " in\n"
          << host.out.seen;
  }
  EXPECT_EQ(host.out.seen.find("half"), host.out.seen.rfind("half"))
      << "the dropped text ran";
  host.type("\x04");  // Ctrl-D on an empty line
  EXPECT_TRUE(host.out.drain());
  // Failed statements showed their errors; the session itself ended well.
  EXPECT_EQ(host.wait_exit().status, 0);
  EXPECT_EQ(home.history(), "");  // --no-history: no file
}

TEST(Quarn_host_terminal, quit_exit_and_ctrl_d_end_the_session_with_0) {
  // Keys to type, each followed by what to wait for (empty: the end). However
  // it ends, and whether or not a statement failed, an interactive session
  // exits with 0.
  using Keys = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> failed = {"SELECT nosuch(1);\r",
                                                      PROMPT};
  const Keys endings[] = {
      {{"quit\r", ""}},
      {{"EXIT;\r", ""}},
      {{"\x04", ""}},
      {{"SELECT 'open\r", MORE}, {"\x03", PROMPT}, {"\x04", ""}},
      {failed, {"quit\r", ""}},
      {failed, {"exit\r", ""}},
      {failed, {"\x04", ""}},
  };
  for (const Keys &keys : endings) {
    Home_dir home;
    Host_process host =
        Host_process::on_terminal({"--no-history"}, home.path());
    ASSERT_TRUE(host.out.wait_for(PROMPT));
    for (const auto &[typed, shown] : keys) {
      host.type(typed);
      if (!shown.empty()) {
        ASSERT_TRUE(host.out.wait_for(shown)) << typed << host.out.seen;
      }
    }
    EXPECT_TRUE(host.out.drain()) << keys.front().first;
    EXPECT_EQ(host.wait_exit().status, 0)
        << keys.front().first << host.out.seen;
  }
}

TEST(Quarn_host_terminal, history_keeps_statements_but_no_password) {
  Home_dir home;
  {
    Host_process host = Host_process::on_terminal({}, home.path());
    ASSERT_TRUE(host.out.wait_for(PROMPT));
    const std::pair<const char *, const char *> lines[] = {
        {"SELECT 'history_probe'\r", MORE},
        {"AS h;\r", PROMPT},
        {"LOGIN 'u' IDENTIFIED BY 'login_s3cret';\r", PROMPT},
        {"SET GLOBAL some_pwd = 'set_s3cret';\r", PROMPT},
    };
    for (const auto &[line, shown] : lines) {
      host.type(line);
      ASSERT_TRUE(host.out.wait_for(shown)) << line << host.out.seen;
    }
    host.type("quit\r");
    EXPECT_TRUE(host.out.drain());
    // The SET names no variable; an interactive session still ends with 0.
    EXPECT_EQ(host.wait_exit().status, 0);
  }
  std::string saved = home.history();
  EXPECT_NE(saved.find("history_probe"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("s3cret"), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(stat((home.path() + "/.quarn_history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next session recalls the statement with the up arrow.
  Host_process again = Host_process::on_terminal({}, home.path());
  ASSERT_TRUE(again.out.wait_for(PROMPT));
  again.type("\x1b[A\r");
  EXPECT_TRUE(again.out.wait_for("| history_probe |")) << again.out.seen;
  ASSERT_TRUE(again.out.wait_for(PROMPT));
  again.type("\x04");
  EXPECT_TRUE(again.out.drain());
  EXPECT_EQ(again.wait_exit().status, 0);
}

}  // namespace
