// dirgate.so in quarn-host at a terminal: Ctrl-C pressed while a login waits
// for the directory does not change the login's outcome. The signal is taken
// by a thread of the host's own, so the directory call in progress is not
// interrupted; the statement finishes, then the prompt returns.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "test_directory.h"

namespace {

using quarn_test::Host_process;

constexpr const char *PROMPT = "quarn> ";

/* The names of the threads of process `pid` that do not block SIGINT, by
 * their /proc/PID/task/TID/status "Name" and "SigBlk" mask (SIGINT is bit 2,
 * 0x2). The host's own "quarn-sigint" thread takes it while in sigwait. */
std::vector<std::string> threads_taking_sigint(pid_t pid) {
  std::vector<std::string> open_to_it;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *folder = opendir(tasks.c_str());
  if (folder == nullptr) return {"(no " + tasks + ")"};
  while (dirent *entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line, name;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find('\t') + 1);
      if (line.rfind("SigBlk:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & 0x2ULL) == 0) open_to_it.push_back(name);
    }
  }
  closedir(folder);
  return open_to_it;
}

TEST(QuarnHostTerminal, CtrlCDuringALoginLetsItFinishAsTheDirectoryAnswers) {
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Test_directory_options options;
  options.name = "dirgate_quarn_host_terminal";
  options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif"};
  Test_directory directory(options);
  ASSERT_TRUE(directory.start()) << directory.error();

  const std::string base = "ou=Logins," + Test_directory::base_dn();
  // The error log shares the terminal; at log_status 6 the pool's lending
  // line says the login has reached the directory.
  Host_process host = Host_process::on_terminal(
      {"--no-history", std::string("--plugin-dir=") + DIRGATE_PLUGIN_DIR,
       "--set", "dirgate_server_host=127.0.0.1", "--set",
       "dirgate_server_port=" + std::to_string(directory.port()), "--set",
       "dirgate_bind_base_dn=" + base, "--set",
       "dirgate_group_search_attr=", "--set", "dirgate_log_status=6"},
      directory.folder());
  ASSERT_TRUE(host.out.wait_for(PROMPT)) << host.out.seen;
  host.type("INSTALL PLUGIN dirgate SONAME 'dirgate.so';\r");
  ASSERT_TRUE(host.out.wait_for(PROMPT)) << host.out.seen;
  host.type("CREATE USER 'john' IDENTIFIED WITH dirgate AS '';\r");
  ASSERT_TRUE(host.out.wait_for(PROMPT)) << host.out.seen;

  // The directory stops answering; the login's search waits for it.
  directory.freeze();
  host.type("LOGIN 'john' IDENTIFIED BY 'john-pw';\r");
  ASSERT_TRUE(host.out.wait_for("Lending idle LDAP connection"))
      << host.out.seen;
  // No thread of the host, the login's included, can be interrupted by it.
  EXPECT_EQ(threads_taking_sigint(host.pid()),
            std::vector<std::string>{"quarn-sigint"});
  // Give the login a moment to enter its wait on the socket, where a signal
  // delivered to its thread would end the call; the outcome asserted below
  // does not depend on this pause, only the test's power to find the fault.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host.type("\x03");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  directory.thaw();

  ASSERT_TRUE(host.out.wait_for("| accepted |")) << host.out.seen;
  EXPECT_EQ(host.out.seen.find("Can't contact LDAP server"), std::string::npos)
      << host.out.seen;
  ASSERT_TRUE(host.out.wait_for(PROMPT)) << host.out.seen;
  // The next login runs at once: the server was not put to rest.
  host.type("LOGIN 'john' IDENTIFIED BY 'john-pw';\r");
  ASSERT_TRUE(host.out.wait_for("| accepted |")) << host.out.seen;
  ASSERT_TRUE(host.out.wait_for(PROMPT)) << host.out.seen;
  host.type("quit\r");
  EXPECT_TRUE(host.out.drain());
  EXPECT_EQ(host.wait_exit().status, 0) << host.out.seen;
}

}  // namespace
