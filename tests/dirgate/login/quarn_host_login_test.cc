// dirgate.so in the quarn-host command, as an administrator runs it: one
// accepted and one rejected login against the test directory, the rows the
// command prints and the error-log lines it writes to a file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "test_directory.h"

namespace {

// Starts a throwaway LDAP directory, writes a SQL script into its folder and gives that script to
// the quarn-host command through the shell. The rows the command prints come back with its exit
// status in one value, the error log through a file, and the test compares both with what the two
// logins should produce. The Test_directory object has to live until the log has been read, since
// script and log lie in its folder.
struct Command_output {
  int status = -1;
  std::string out;
};

/* Runs `command` through the shell and collects its standard output. */
Command_output run_command(const std::string &command) {
  Command_output r;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    r.out.append(buffer, n);
  int raw = pclose(pipe);
  // A command ended by a signal has no exit code and is reported as -1, like a pipe that could not
  // be opened, so the check for 0 fails in both cases.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/* A test directory of the login data, and quarn-host runs of a script
 * against it with dirgate installed from the build. */
class QuarnHostLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = Test_directory::missing_dependency();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Test_directory_options options;
    options.name =
        std::string("dirgate_quarn_host_") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif"};
    directory_ = std::make_unique<Test_directory>(options);
    ASSERT_TRUE(directory_->start()) << directory_->error();
    log_ = directory_->folder() + "/error.log";
  }

  /* quarn-host --batch with `statements` as its script, the directory's
   * server, port and base, `options` (" --set NAME=VALUE..."), and the error
   * log in log_. */
  Command_output run(const std::string &statements,
                     const std::string &options) {
    const std::string script = directory_->folder() + "/logins.sql";
    std::ofstream(script) << statements;
    return run_command(
        std::string(QUARN_HOST_COMMAND) + " --batch --skip-column-names" +
        " --plugin-dir=" DIRGATE_PLUGIN_DIR +
        " --set dirgate_server_host=127.0.0.1" +
        " --set dirgate_server_port=" + std::to_string(directory_->port()) +
        " --set dirgate_bind_base_dn=" + base_ + options +
        " --log-error=" + log_ + " " + script);
  }

  const std::string base_ = "ou=Logins," + Test_directory::base_dn();
  std::unique_ptr<Test_directory> directory_;
  std::string log_;
};

TEST_F(QuarnHostLogin, AcceptsTheRightPasswordAndRejectsAWrongOne) {
  Command_output r =
      run("INSTALL PLUGIN dirgate SONAME 'dirgate.so';\n"
          "SET GLOBAL dirgate_group_search_filter = "
          "'(&(objectClass=posixGroup)(memberUid={UA}))';\n"
          "CREATE USER 'john' IDENTIFIED WITH dirgate AS '#dev=developer';\n"
          // The mapped account first missing, then present without the grant,
          // then with it: only the last proceeds as developer.
          "LOGIN 'john' IDENTIFIED BY 'john-pw';\n"
          "CREATE USER 'developer' IDENTIFIED WITH dirgate;\n"
          "LOGIN 'john' IDENTIFIED BY 'john-pw';\n"
          "GRANT PROXY ON 'developer' TO 'john';\n"
          "LOGIN 'john' IDENTIFIED BY 'john-pw';\n"
          "LOGIN 'john' IDENTIFIED BY 'wrong-pw';\n",
          " --set dirgate_log_status=4");
  const std::string &base = base_;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "rejected\tNULL\tNULL\n"
            "rejected\tNULL\tNULL\n"
            "accepted\tdeveloper\tuid=john,ou=People," +
                base + "\n" + "rejected\tNULL\tNULL\n");

  std::string error_log = read_file(log_);
  for (const char *why :
       {"Login of 'john' as 'developer' rejected: account 'developer' does "
        "not exist",
        "Login of 'john' as 'developer' rejected: 'john' holds no GRANT PROXY "
        "ON 'developer' TO 'john'"})
    EXPECT_NE(error_log.find(why), std::string::npos) << why << "\n"
                                                      << error_log;
  EXPECT_NE(error_log.find("logged in as external user 'uid=john,ou=People," +
                           base + "', authenticated as 'developer'"),
            std::string::npos)
      << error_log;
  EXPECT_NE(error_log.find("plugin:dirgate"), std::string::npos) << error_log;
  EXPECT_EQ(error_log.find("-pw"), std::string::npos) << error_log;
}

/* The failure budget as the command shows it: a guesser's host is refused
 * after failure_limit wrong passwords, with the new cause in the log and
 * the name counted as throttled, while the familiar host still logs in. */
TEST_F(QuarnHostLogin, AGuessersHostIsRefusedWhileTheFamiliarHostLogsIn) {
  Command_output r =
      run("INSTALL PLUGIN dirgate SONAME 'dirgate.so';\n"
          "CREATE USER 'john' IDENTIFIED WITH dirgate;\n"
          "LOGIN 'john' IDENTIFIED BY 'john-pw' FROM 'office';\n"
          "LOGIN 'john' IDENTIFIED BY 'guess-1-pw' FROM 'evil';\n"
          "LOGIN 'john' IDENTIFIED BY 'guess-2-pw' FROM 'evil';\n"
          "LOGIN 'john' IDENTIFIED BY 'john-pw' FROM 'evil';\n"
          "LOGIN 'john' IDENTIFIED BY 'john-pw' FROM 'office';\n"
          "SHOW STATUS LIKE 'dirgate_%throttled%';\n",
          " --set dirgate_group_search_attr= --set dirgate_failure_limit=2");
  const std::string &base = base_;
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string accepted =
      "accepted\tjohn\tuid=john,ou=People," + base + "\n";
  EXPECT_EQ(r.out, accepted + "rejected\tNULL\tNULL\n" +
                       "rejected\tNULL\tNULL\n" + "rejected\tNULL\tNULL\n" +
                       accepted + "dirgate_logins_rejected_throttled\t1\n" +
                       "dirgate_throttled_names\t1\n");
  std::string error_log = read_file(log_);
  EXPECT_NE(error_log.find("User 'john' from 'evil' was rejected: too many "
                           "failed logins: the budget of other hosts"),
            std::string::npos)
      << error_log;
  EXPECT_EQ(error_log.find("-pw"), std::string::npos) << error_log;
}

}  // namespace
