// dirgate.so in the quarn-host command, as an administrator runs it: one
// accepted and one rejected login against the test directory, the rows the
// command prints and the error-log lines it writes to a file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_directory.h"

namespace {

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
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(QuarnHostLogin, AcceptsTheRightPasswordAndRejectsAWrongOne) {
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Test_directory_options options;
  options.name = "dirgate_quarn_host_login";
  options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif"};
  Test_directory directory(options);
  ASSERT_TRUE(directory.start()) << directory.error();

  const std::string base = "ou=Logins," + Test_directory::base_dn();
  const std::string script = directory.folder() + "/logins.sql";
  const std::string log = directory.folder() + "/error.log";
  {
    std::ofstream out(script);
    out << "INSTALL PLUGIN dirgate SONAME 'dirgate.so';\n"
        << "SET GLOBAL dirgate_group_search_filter = "
           "'(&(objectClass=posixGroup)(memberUid={UA}))';\n"
        << "CREATE USER 'john' IDENTIFIED WITH dirgate AS '#dev=developer';\n"
        // The mapped account first missing, then present without the
        // grant, then with it: only the last proceeds as developer.
        << "LOGIN 'john' IDENTIFIED BY 'john-pw';\n"
        << "CREATE USER 'developer' IDENTIFIED WITH dirgate;\n"
        << "LOGIN 'john' IDENTIFIED BY 'john-pw';\n"
        << "GRANT PROXY ON 'developer' TO 'john';\n"
        << "LOGIN 'john' IDENTIFIED BY 'john-pw';\n"
        << "LOGIN 'john' IDENTIFIED BY 'wrong-pw';\n";
  }
  Command_output r = run_command(
      std::string(QUARN_HOST_COMMAND) + " --batch --skip-column-names" +
      " --plugin-dir=" DIRGATE_PLUGIN_DIR +
      " --set dirgate_server_host=127.0.0.1" + " --set dirgate_server_port=" +
      std::to_string(directory.port()) + " --set dirgate_bind_base_dn=" + base +
      " --set dirgate_log_status=4" + " --log-error=" + log + " " + script);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "rejected\tNULL\tNULL\n"
            "rejected\tNULL\tNULL\n"
            "accepted\tdeveloper\tuid=john,ou=People," +
                base + "\n" + "rejected\tNULL\tNULL\n");

  std::string error_log = read_file(log);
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
TEST(QuarnHostLogin, AGuessersHostIsRefusedWhileTheFamiliarHostLogsIn) {
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Test_directory_options options;
  options.name = "dirgate_quarn_host_budget";
  options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif"};
  Test_directory directory(options);
  ASSERT_TRUE(directory.start()) << directory.error();

  const std::string base = "ou=Logins," + Test_directory::base_dn();
  const std::string script = directory.folder() + "/logins.sql";
  const std::string log = directory.folder() + "/error.log";
  {
    std::ofstream out(script);
    out << "INSTALL PLUGIN dirgate SONAME 'dirgate.so';\n"
        << "CREATE USER 'john' IDENTIFIED WITH dirgate;\n"
        << "LOGIN 'john' IDENTIFIED BY 'john-pw' FROM 'office';\n"
        << "LOGIN 'john' IDENTIFIED BY 'guess-1-pw' FROM 'evil';\n"
        << "LOGIN 'john' IDENTIFIED BY 'guess-2-pw' FROM 'evil';\n"
        << "LOGIN 'john' IDENTIFIED BY 'john-pw' FROM 'evil';\n"
        << "LOGIN 'john' IDENTIFIED BY 'john-pw' FROM 'office';\n"
        << "SHOW STATUS LIKE 'dirgate_%throttled%';\n";
  }
  Command_output r = run_command(
      std::string(QUARN_HOST_COMMAND) + " --batch --skip-column-names" +
      " --plugin-dir=" DIRGATE_PLUGIN_DIR +
      " --set dirgate_server_host=127.0.0.1" + " --set dirgate_server_port=" +
      std::to_string(directory.port()) + " --set dirgate_bind_base_dn=" + base +
      " --set dirgate_group_search_attr=" + " --set dirgate_failure_limit=2" +
      " --log-error=" + log + " " + script);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string accepted =
      "accepted\tjohn\tuid=john,ou=People," + base + "\n";
  EXPECT_EQ(r.out, accepted + "rejected\tNULL\tNULL\n" +
                       "rejected\tNULL\tNULL\n" + "rejected\tNULL\tNULL\n" +
                       accepted + "dirgate_logins_rejected_throttled\t1\n" +
                       "dirgate_throttled_names\t1\n");
  std::string error_log = read_file(log);
  EXPECT_NE(error_log.find("User 'john' from 'evil' was rejected: too many "
                           "failed logins: the budget of other hosts"),
            std::string::npos)
      << error_log;
  EXPECT_EQ(error_log.find("-pw"), std::string::npos) << error_log;
}

}  // namespace
