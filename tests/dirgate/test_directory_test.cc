// The test directory itself: data and memberOf, generated users, restart on
// the same ports, running slapd as another account, and the command for
// shell scripts.
#include "test_directory.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifndef TEST_DIRECTORY_COMMAND
#error "TEST_DIRECTORY_COMMAND must name the test-directory command"
#endif

namespace {

// Checks the test directory by talking LDAP to the slapd it starts, and the shell command by its
// output, its exit status and the process it leaves behind. Most checks go through read_values,
// which opens a new connection, binds, searches below the base DN and returns the values, so an
// empty result can mean no connection, a refused bind or no match; the bind's code can be asked
// for separately. The skip is a macro because GTEST_SKIP returns from the function it is expanded
// in, which has to be the test itself.
#define SKIP_WITHOUT_DIRECTORY()                                            \
  do {                                                                      \
    std::string missing = Test_directory::missing_dependency();             \
    if (!missing.empty()) GTEST_SKIP() << "no test directory: " << missing; \
  } while (0)

/* Binds as `dn` and reads `attribute` of the entries matching `filter`. */
std::vector<std::string> read_values(
    const std::string &url, const std::string &dn, const std::string &password,
    const std::string &filter, const char *attribute, int *bind_rc = nullptr) {
  std::vector<std::string> values;
  LDAP *ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return values;
  int version = LDAP_VERSION3;
  // Five seconds for connecting and for waiting on an answer, so that a server that is down or
  // hangs gives an empty result instead of blocking the test.
  timeval timeout = {5, 0};
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
  // berval holds a non-const pointer, hence the cast. An empty DN with an empty password makes the
  // bind anonymous, which many checks below use.
  berval credentials{password.size(), const_cast<char *>(password.data())};
  int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                            nullptr, nullptr, nullptr);
  // Handed out before the search reuses rc, so the caller gets the bind's code and not the
  // search's.
  if (bind_rc != nullptr) *bind_rc = rc;
  if (rc == LDAP_SUCCESS) {
    char *attributes[] = {const_cast<char *>(attribute), nullptr};
    LDAPMessage *result = nullptr;
    rc = ldap_search_ext_s(ld, Test_directory::base_dn().c_str(),
                           LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0,
                           nullptr, nullptr, &timeout, 0, &result);
    for (LDAPMessage *entry = ldap_first_entry(ld, result); entry != nullptr;
         entry = ldap_next_entry(ld, entry)) {
      berval **found = ldap_get_values_len(ld, entry, attribute);
      // The array ends with a null pointer, and it is null itself when the entry comes back
      // without the attribute, as with a withheld userPassword.
      for (int i = 0; found != nullptr && found[i] != nullptr; ++i)
        values.emplace_back(found[i]->bv_val, found[i]->bv_len);
      ldap_value_free_len(found);
    }
    ldap_msgfree(result);
  }
  // This also frees the handle after a refused bind, so both outcomes have to come through here.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return values;
}

std::string alice_dn() {
  return "uid=alice,ou=People," + Test_directory::base_dn();
}

TEST(Test_directory, serves_the_data_with_member_of_and_protected_passwords) {
  SKIP_WITHOUT_DIRECTORY();
  Test_directory_options options;
  options.name = "test_directory_data";
  options.generated_users = 12;
  Test_directory directory(options);
  ASSERT_TRUE(directory.start()) << directory.error();

  auto groups = read_values(directory.url(), alice_dn(), "alice-pass",
                            "(uid=alice)", "memberOf");
  // LDAP gives the values of an attribute in no fixed order, so they are sorted before the
  // comparison.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{
                        "cn=admins,ou=Groups,dc=quarn,dc=test",
                        "cn=developers,ou=Groups,dc=quarn,dc=test"}));
  int rc = 0;
  read_values(directory.url(), alice_dn(), "wrong", "(uid=alice)", "cn", &rc);
  EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
  // Anonymous readers see entries but never passwords.
  EXPECT_EQ(read_values(directory.url(), "", "", "(uid=alice)", "cn").size(),
            1u);
  EXPECT_TRUE(
      read_values(directory.url(), "", "", "(uid=alice)", "userPassword")
          .empty());

  // Generated users: each can bind and is in both generated groups.
  std::string last = Test_directory::generated_dn(12);
  // rc still holds the code of the refused bind above, so LDAP_SUCCESS afterwards can only come
  // from this bind.
  read_values(directory.url(), last, Test_directory::generated_password(12),
              "(uid=user0012)", "cn", &rc);
  EXPECT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(
      read_values(directory.url(), "", "", "(cn=generated)", "member").size(),
      12u);
  EXPECT_EQ(
      read_values(directory.url(), "", "", "(cn=generated_posix)", "memberUid")
          .size(),
      12u);
  // Only the group with member values shows up in memberOf; the one that lists its users in
  // memberUid does not.
  EXPECT_EQ(
      read_values(directory.url(), last, Test_directory::generated_password(12),
                  "(uid=user0012)", "memberOf"),
      std::vector<std::string>{"cn=generated,ou=Groups,dc=quarn,dc=test"});
}

TEST(Test_directory, restarts_on_the_same_ports_with_the_same_data) {
  SKIP_WITHOUT_DIRECTORY();
  Test_directory_options options;
  options.name = "test_directory_restart";
  // Declared outside the block because the checks on the folder and the process run after the
  // destructor.
  std::string folder;
  pid_t last = 0;
  {
    Test_directory directory(options);
    ASSERT_TRUE(directory.start()) << directory.error();
    int port = directory.port(), tls_port = directory.tls_port();
    pid_t first = directory.pid();

    directory.kill_hard();
    EXPECT_FALSE(directory.running());
    EXPECT_TRUE(
        read_values(directory.url(), "", "", "(uid=alice)", "cn").empty());
    ASSERT_TRUE(directory.start()) << directory.error();
    // A new pid proves that a new process answers, not the old one having survived.
    EXPECT_NE(directory.pid(), first);
    EXPECT_EQ(directory.port(), port);
    EXPECT_EQ(directory.tls_port(), tls_port);
    EXPECT_EQ(read_values(directory.url(), "", "", "(uid=alice)", "cn").size(),
              1u);

    directory.stop();
    ASSERT_TRUE(directory.start()) << directory.error();
    EXPECT_EQ(read_values(directory.url(), "", "", "(uid=bob)", "cn").size(),
              1u);
    folder = directory.folder();
    last = directory.pid();
    directory.freeze();  // the destructor must end a frozen server too
  }
  EXPECT_FALSE(std::filesystem::exists(folder))
      << "the folder goes with the object";
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for would still count, so this check also needs the process to have been reaped.
  EXPECT_NE(kill(last, 0), 0) << "the process goes with the object";
}

TEST(Test_directory, can_run_slapd_as_an_ordinary_account) {
  SKIP_WITHOUT_DIRECTORY();
  if (geteuid() != 0) {
    // Not root: the directory already runs as this ordinary user, which every
    // other test here proves.
    GTEST_SKIP() << "running as an ordinary user already";
  }
  Test_directory_options options;
  options.name = "test_directory_nobody";
  options.run_as_user = "nobody";
  Test_directory directory(options);
  ASSERT_TRUE(directory.start()) << directory.error();
  std::ifstream status("/proc/" + std::to_string(directory.pid()) + "/status");
  std::string line, uid_line;
  while (std::getline(status, line))
    if (line.rfind("Uid:", 0) == 0) uid_line = line;
  // The Uid line lists the real, effective, saved and filesystem ids, each after a tab. A lone 0
  // between two tabs would therefore mean that one of the first three is root.
  EXPECT_EQ(uid_line.find("\t0\t"), std::string::npos) << uid_line;
  EXPECT_EQ(read_values(directory.url(), "", "", "(uid=alice)", "cn").size(),
            1u);
}

/* Runs the command through the shell, as a demo script would; returns its
 * output and exit status. `as_nobody` runs it as the account nobody. */
std::string run_command(const std::string &arguments, int *status,
                        bool as_nobody = false) {
  std::string command = std::string(TEST_DIRECTORY_COMMAND) + " " + arguments;
  // setpriv changes the user and group and drops the supplementary groups, so no group rights of
  // root remain. It needs root itself, which is why the caller checks geteuid first.
  if (as_nobody)
    command =
        "setpriv --reuid=nobody --regid=nogroup --clear-groups " + command;
  // Standard error is merged into the output so that a failing command's message appears in the
  // assertion text.
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

// Splits each line at its first equals sign, so a=b=c gives the key a with the value b=c. Lines
// without one are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_lines(const std::string &output) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // For a last line without a newline, end is npos and the count becomes huge; substr then stops
    // at the end of the text.
    std::string line = output.substr(start, end - start);
    std::size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

TEST(Test_directory_command, starts_and_stops_by_the_recorded_pid) {
  SKIP_WITHOUT_DIRECTORY();
  for (bool as_nobody : {false, true}) {
    if (as_nobody && geteuid() != 0) continue;
    // The account nobody must be able to create the folder, so it gets /tmp; the usual temporary
    // path follows TMPDIR and may be closed to it.
    std::string parent =
        as_nobody ? "/tmp" : std::filesystem::temp_directory_path().string();
    std::string folder = parent + "/test-directory-command-" +
                         std::to_string(getpid()) +
                         (as_nobody ? "-nobody" : "");
    // The pid in the name keeps parallel runs apart, and this removes what an earlier run with the
    // same pid may have left.
    std::filesystem::remove_all(folder);
    int status = -1;
    std::string output = run_command("start " + folder, &status, as_nobody);
    ASSERT_EQ(status, 0) << output;
    auto values = parse_lines(output);
    ASSERT_TRUE(values.count("url") && values.count("pid") &&
                values.count("ca") && values.count("port"))
        << output;
    pid_t pid = std::stoi(values["pid"]);
    EXPECT_EQ(kill(pid, 0), 0) << "slapd outlives the command";
    EXPECT_TRUE(std::filesystem::exists(values["ca"]));
    EXPECT_EQ(read_values(values["url"], "", "", "(uid=alice)", "cn").size(),
              1u)
        << as_nobody;

    output = run_command("stop " + folder, &status, as_nobody);
    EXPECT_EQ(status, 0) << output;
    // Nothing waits between the command and this check, so stop may return only once the process
    // is gone.
    EXPECT_NE(kill(pid, 0), 0) << "stopped";
    std::filesystem::remove_all(folder);
  }
  int status = -1;
  run_command("stop /nonexistent-test-directory", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
