// A login's connection on every way a login ends: whatever the outcome
// (accepted, refused by the directory, refused before any traffic, refused
// by the mapping), with the pool or without, under both methods, after a
// connection that failed to open and after a failover retry on stale pooled
// connections, no connection of the login outlives it. Checked from outside
// the plug-in: the sockets this process holds to the test directory (in any
// TCP state, so a socket the directory has closed but we have not still
// counts) must be the pool's idle ones, and uninstalling the plug-in (whose
// pool waits for every lent connection) closes exactly those.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "process_tools.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

const std::string BASE = Test_directory::base_dn();
const std::string ALICE = "uid=alice,ou=People," + BASE;

class Loan : public Directory_suite {
 protected:
  static void SetUpTestSuite() { start_directory("dirgate_loan", 0); }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, true));
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("init_pool_size", "2");
    plugin.set_startup_option("max_pool_size", "4");
  }
  void TearDown() override {
    plugin.stop();
    if (directory_ != nullptr) directory_->thaw();
  }

  int sockets() const {
    return test_support::own_sockets_to(directory_->port(), true);
  }

  int idle_closed_by_uninstall() {
    return Directory_suite::idle_closed_by_uninstall(plugin);
  }

  Login_host plugin;
};

struct Case {
  const char *what;
  const char *user;
  const char *password;
  std::string auth_string;
  bool accepted;
};

const std::vector<Case> &login_cases() {
  static const std::vector<Case> cases = {
      {"accepted after a user search", "alice", "alice-pass", "", true},
      {"accepted, DN given", "alice", "alice-pass", ALICE, true},
      {"wrong password", "alice", "wrong-pass", "", false},
      {"unknown user", "nobody", "nobody-pass", "", false},
      {"empty password, refused before the bind", "alice", "", "", false},
      {"no listed group found", "alice", "alice-pass", "#nogroup=x", false},
  };
  return cases;
}

struct Mode {
  const char *method;
  const char *max_pool_size;
  int idle;  // connections the pool keeps between logins
  // Sockets open between logins once one has been proved on the pool: the
  // idle connections and the password checker beside the one the logins
  // took (each login takes the one the last gave back).
  int sockets;
};

TEST_F(Loan, NoConnectionOutlivesALoginOnAnyOutcome) {
  const Mode modes[] = {{"SIMPLE", "4", 2, 3},
                        {"AD-FOREST", "4", 2, 2},
                        {"SIMPLE", "0", 0, 0},
                        {"AD-FOREST", "0", 0, 0}};
  for (const Mode &mode : modes) {
    std::string label =
        std::string(mode.method) + ", max_pool_size " + mode.max_pool_size;
    plugin.set_startup_option("auth_method_name", mode.method);
    plugin.set_startup_option("max_pool_size", mode.max_pool_size);
    ASSERT_TRUE(plugin.start()) << label;
    EXPECT_EQ(sockets(), mode.idle) << label << ": after the start";
    for (const Case &c : login_cases()) {
      EXPECT_EQ(plugin.login(c.user, c.password, c.auth_string).accepted,
                c.accepted)
          << label << ": " << c.what;
      EXPECT_EQ(sockets(), mode.sockets) << label << ": " << c.what;
    }
    EXPECT_EQ(idle_closed_by_uninstall(), mode.idle) << label;
    EXPECT_EQ(sockets(), 0) << label;
    plugin.stop();
  }
}

/* StartTLS against a frozen directory: the socket is connected, then the
 * TLS request times out and opening the connection fails. The login's own
 * connection is closed all the same; so is a connection the pool opened
 * for a login that found no idle one. */
TEST_F(Loan, AConnectionThatFailsToOpenIsClosed) {
  plugin.set_startup_option("tls", "ON");
  plugin.set_startup_option("ca_path", directory_->ca_file());
  plugin.set_startup_option("init_pool_size", "0");
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("alice", ""));
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
  const char *sizes[] = {"4", "0"};  // through the pool, then private
  for (const char *size : sizes) {
    ASSERT_TRUE(plugin.assign("max_pool_size", size));
    directory_->freeze();
    EXPECT_FALSE(plugin.login("alice", "alice-pass").accepted)
        << "max_pool_size " << size;
    EXPECT_EQ(sockets(), 0) << "max_pool_size " << size;
    directory_->thaw();
  }
  EXPECT_EQ(idle_closed_by_uninstall(), 0);
}

/* The directory restarts under the pool: the pooled connections are stale,
 * the login fails on one at the connection level and is retried on a
 * rebuilt pool. The stale connections are closed (the one the login held,
 * its password checker and the idle one), and the rebuilt pool holds its
 * idle size, with the checker of the connection the logins took. */
TEST_F(Loan, ARetryOnStaleConnectionsLeavesOnlyThePool) {
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("alice", ""));
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
  EXPECT_EQ(sockets(), 3);
  directory_->stop();
  ASSERT_TRUE(directory_->start()) << directory_->error();
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
  EXPECT_EQ(plugin.count(11805), 1) << "the pool was rebuilt once";
  EXPECT_EQ(sockets(), 3);
  EXPECT_FALSE(plugin.login("alice", "wrong-pass").accepted);
  EXPECT_EQ(sockets(), 3);
  EXPECT_EQ(idle_closed_by_uninstall(), 2);
  EXPECT_EQ(sockets(), 0);
}

}  // namespace
