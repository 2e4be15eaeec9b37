/* The elastic pool under bursts of logins, against dirgate's test variant
 * (dirgate_probe.so) in the stand-in host, with init_pool_size 4 and
 * max_pool_size 64. Every figure asserted is a count: the pool's log lines
 * (11789 per new connection lent, 11788 per idle one), its live and idle
 * counts, and the sockets this process holds to the directory.
 *
 * - A first burst of 64 logins holds 64 connections at once: each login
 *   waits after its borrow (through the test variant) until every one has
 *   borrowed, so the burst's size does not depend on how the threads happen
 *   to overlap. All 64 stay open, each with the password checker its login
 *   opened beside it: two sockets per pooled connection from then on.
 * - A second burst of 64 logins at once opens no new connection.
 * - Once the idle connections have aged (through the test variant, instead
 *   of waiting POOL_IDLE_TIME), a burst of 16 logins at once is still
 *   served by open connections only and closes aged ones as its logins
 *   end; aged once more, the logins that follow close the surplus until the
 *   pool is back at 4, where it stays.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory_suite.h"
#include "host/host.h"
#include "login_host.h"
#include "probe_library.h"
#include "process_tools.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

constexpr int INIT_SIZE = 4;
constexpr int MAX_SIZE = 64;
constexpr int BURST = 64;
constexpr int SMALL_BURST = 16;
constexpr int USERS = BURST;
/* Sequential logins allowed for the aged surplus to be closed. */
constexpr int SHRINK_LOGINS = 64;

/* Lines of the host's error log with message `code`. */
int lines_of(const quarn::Host &host, int code) {
  int found = 0;
  for (const quarn::Log_entry &entry : host.error_log())
    if (entry.code == code) ++found;
  return found;
}

class Pool_burst : public Directory_suite {
 protected:
  static void SetUpTestSuite() { start_directory("dirgate_pool_burst", USERS); }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(probe_.loaded()) << DIRGATE_PROBE_PATH << ": " << dlerror();
  }

  /* A host with dirgate_probe.so installed, pooled SIMPLE logins, every
   * debug line logged; null when the installation failed. */
  std::unique_ptr<quarn::Host> make_host() {
    quarn::Host_options options;
    Dirgate_options dirgate =
        directory_options(Test_directory::base_dn(), true);
    dirgate["server_host"] = directory_server();
    dirgate["log_status"] = "6";
    dirgate["init_pool_size"] = std::to_string(INIT_SIZE);
    dirgate["max_pool_size"] = std::to_string(MAX_SIZE);
    dirgate["auth_method_name"] = "SIMPLE";
    for (const auto &[name, value] : dirgate)
      options.startup_options["dirgate_" + name] = value;
    auto host = std::make_unique<quarn::Host>(options);
    auto results =
        host->execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
    if (results.size() != 1 || !results[0].ok) return nullptr;
    create_generated_accounts(*host, USERS);
    return host;
  }

  /* `threads` right-password logins at once, one per generated user.
   * Returns the logins accepted as the right user. */
  static int burst(quarn::Host &host, int threads) {
    std::atomic<int> accepted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        int user = t + 1;
        quarn::Login_result result =
            host.login(Test_directory::generated_uid(user),
                       Test_directory::generated_password(user), "127.0.0.1");
        if (result.accepted &&
            result.external_user == Test_directory::generated_dn(user))
          ++accepted;
      });
    for (std::thread &worker : workers) worker.join();
    return accepted;
  }

  int sockets() const {
    return test_support::own_sockets_to(directory_->port());
  }

  /* Declared first: the hosts made from it go before it is unloaded. */
  Probe_library probe_;
};

TEST_F(Pool_burst, ASecondBurstOpensNothingAndAgedSurplusIsClosedDownToInit) {
  auto host = make_host();
  ASSERT_NE(host, nullptr) << "the plug-in did not install";
  ASSERT_EQ(probe_.pool_live(), INIT_SIZE);
  EXPECT_EQ(sockets(), INIT_SIZE);

  // First burst: every login holds its connection until all 64 have
  // borrowed one, so all 64 are lent at once.
  probe_.hold_borrowers(BURST);
  int first = burst(*host, BURST);
  probe_.hold_borrowers(0);
  ASSERT_EQ(first, BURST) << "logins of the first burst refused";
  EXPECT_EQ(lines_of(*host, 11789), MAX_SIZE - INIT_SIZE)
      << "new connections lent in the first burst";
  EXPECT_EQ(probe_.pool_live(), MAX_SIZE);
  EXPECT_EQ(probe_.pool_idle(), MAX_SIZE) << "kept idle when given back";
  EXPECT_EQ(sockets(), 2 * MAX_SIZE);

  // Second burst: served by the connections kept, nothing opened.
  host->clear_error_log();
  EXPECT_EQ(burst(*host, BURST), BURST);
  EXPECT_EQ(lines_of(*host, 11789), 0) << "new connections lent";
  EXPECT_EQ(lines_of(*host, 11788), BURST) << "idle connections lent";
  EXPECT_EQ(lines_of(*host, 11787), 0) << "connections closed";
  EXPECT_EQ(sockets(), 2 * MAX_SIZE);

  // Aged: nothing is closed before a login ends, and a burst that comes
  // now takes open connections before any of them is closed.
  probe_.age_idle_connections();
  EXPECT_EQ(probe_.pool_live(), MAX_SIZE);
  host->clear_error_log();
  EXPECT_EQ(burst(*host, SMALL_BURST), SMALL_BURST);
  EXPECT_EQ(lines_of(*host, 11789), 0)
      << "a connection was opened while aged ones were being closed";
  EXPECT_LT(probe_.pool_live(), MAX_SIZE) << "no aged connection was closed";

  // The connections the burst used came back just now and are not surplus
  // yet (how many it used depends on how its logins overlapped). Aged once
  // more, the logins that follow close the rest of the surplus, down to the
  // initial size and no further.
  EXPECT_GE(probe_.pool_live(), INIT_SIZE);
  probe_.age_idle_connections();
  int logins = 0;
  for (; logins < SHRINK_LOGINS && probe_.pool_live() > INIT_SIZE; ++logins)
    EXPECT_EQ(burst(*host, 1), 1) << "login " << logins + 1;
  EXPECT_EQ(probe_.pool_live(), INIT_SIZE)
      << "after " << logins << " logins following the aging";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(burst(*host, 1), 1);
  EXPECT_EQ(probe_.pool_live(), INIT_SIZE);
  EXPECT_EQ(probe_.pool_idle(), INIT_SIZE);
  EXPECT_EQ(lines_of(*host, 11789), 0) << "new connections lent";
  EXPECT_EQ(lines_of(*host, 11787), MAX_SIZE - INIT_SIZE)
      << "surplus connections closed";
  EXPECT_EQ(sockets(), 2 * INIT_SIZE);
  EXPECT_EQ(host->held_locks(), 0);
}

}  // namespace
