/* dirgate's connection pool under churn and under a failing directory.
 *
 * Soak: 48 threads log in through the host (every fourth login with a wrong
 * password) while one thread keeps assigning the connection settings, the
 * pool sizes and the method, first against a healthy directory, then while
 * the directory is killed, restarted, frozen and thawed. Asserted: no wrong
 * password or wrong identity is ever accepted, every login returns within
 * its bound, right passwords are accepted while only settings change, the
 * pool holds between its initial size and the number of logins that ran at
 * once when the load is over, and no instrumented lock is left held. Under the
 * sanitizers this is where a rebuild racing a login shows.
 *
 * Restarts: after the directory died, failed pool starts are retried once
 * per back-off step (1 s, 2 s, 4 s, ...) however many logins arrive, and a
 * changed setting or a successful start resets the back-off.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_suite.h"
#include "host/host.h"
#include "login_host.h"
#include "login_load.h"
#include "process_tools.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

constexpr int THREADS = 48;
constexpr int USERS = 96;
constexpr int TIME_OUT_SECONDS = 5;
/* A login opens a connection and makes calls, each bounded by the handle's
 * time-out, and gives up at the first that times out; a login that rebuilds
 * the pool first opens one more connection. */
constexpr auto LOGIN_BOUND = std::chrono::seconds(3 * TIME_OUT_SECONDS + 1);
constexpr auto RETURN_LIMIT = 60s;

/* Lines of the host's error log whose text contains `part`. */
std::vector<std::string> log_lines_with(const quarn::Host &host,
                                        const std::string &part) {
  std::vector<std::string> found;
  for (const quarn::Log_entry &entry : host.error_log())
    if (entry.text.find(part) != std::string::npos) found.push_back(entry.text);
  return found;
}

/* One thread that assigns, in turn, each setting its other value, with a
 * pause between assignments. Bounded: at most `max_steps` assignments. */
class Setting_churn {
 public:
  struct Setting {
    std::string variable;
    std::string values[2];
  };

  Setting_churn(quarn::Host &host, std::vector<Setting> settings,
                std::chrono::milliseconds pause, int max_steps = 100000)
      : host_(host), settings_(std::move(settings)) {
    thread_ = std::thread([this, pause, max_steps] {
      for (int step = 0; step < max_steps && !stopping_; ++step) {
        const Setting &s = settings_[step % settings_.size()];
        const std::string &value = s.values[(step / settings_.size() + 1) % 2];
        for (const quarn::Statement_result &r : host_.execute(
                 "SET GLOBAL dirgate_" + s.variable + " = '" + value + "'"))
          if (!r.ok) failures_.push_back(r.error);
        ++steps_;
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~Setting_churn() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  /* After stop(). */
  const std::vector<std::string> &failures() const { return failures_; }
  int steps() const { return steps_; }

 private:
  quarn::Host &host_;
  std::vector<Setting> settings_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> steps_{0};
  std::vector<std::string> failures_;
  std::thread thread_;
};

class Pool_under_churn : public Directory_suite {
 protected:
  static void SetUpTestSuite() { start_directory("dirgate_pool_soak", USERS); }

  static std::unique_ptr<quarn::Host> make_host(
      const std::string &log_status, const std::string &init_pool_size) {
    Dirgate_options options =
        directory_options(Test_directory::base_dn(), true);
    options["server_host"] = directory_server();
    options["ca_path"] = directory_->ca_file();
    options["log_status"] = log_status;
    options["init_pool_size"] = init_pool_size;
    options["max_pool_size"] = "200";
    options["auth_method_name"] = "SIMPLE";
    auto host = start_host_with_dirgate(options);
    create_generated_accounts(*host, USERS);
    return host;
  }

  static bool login(quarn::Host &host, int user, bool wrong = false) {
    std::string password = Test_directory::generated_password(user);
    if (wrong) password += "-wrong";
    return host
        .login(Test_directory::generated_uid(user), password, "127.0.0.1")
        .accepted;
  }
};

TEST_F(Pool_under_churn,
       SoakOfSettingChangesAndDirectoryFaultsKeepsLoginsRightAndThePoolWhole) {
  auto host = make_host("1", "2");
  namespace fs = std::filesystem;
  fs::path ca = directory_->ca_file();
  std::string ca_spelled_otherwise = (ca.parent_path() / "." / ca.filename());
  std::string server = directory_server();
  Setting_churn churn(
      *host,
      {
          {"server_host", {server, server + " " + server}},
          {"tls", {"OFF", "ON"}},
          {"server_port", {"389", "390"}},
          {"init_pool_size", {"2", "4"}},
          {"ca_path", {directory_->ca_file(), ca_spelled_otherwise}},
          {"max_pool_size", {"200", "100"}},
          {"auth_method_name", {"SIMPLE", "AD-FOREST"}},
      },
      300ms);
  Login_load load(*host, THREADS, USERS, 1000000, 4);

  Load_clock::time_point began = Load_clock::now();
  std::this_thread::sleep_for(20s);
  Load_clock::time_point killing = Load_clock::now();
  directory_->kill_hard();
  Load_clock::time_point killed = Load_clock::now();
  std::this_thread::sleep_for(2s);
  Load_clock::time_point restarting = Load_clock::now();
  bool restarted = directory_->start();
  std::this_thread::sleep_for(3s);
  directory_->freeze();
  std::this_thread::sleep_for(6s);
  directory_->thaw();
  std::this_thread::sleep_for(3s);
  churn.stop();
  bool returned =
      load.stop(std::chrono::duration_cast<std::chrono::seconds>(RETURN_LIMIT));
  if (!returned) {
    std::fprintf(stderr, "a login never returned; aborting\n");
    std::abort();
  }
  ASSERT_TRUE(restarted) << directory_->error();

  std::vector<Login_record> records = load.records();
  Login_tally all = Login_load::tally(records);
  Login_tally settings_only =
      Login_load::tally(Login_load::between(records, began, killing));
  Login_tally down =
      Login_load::tally(Login_load::between(records, killed, restarting));
  print_tally("settings changing, directory healthy", settings_only);
  print_tally("settings changing, directory down", down);
  print_tally("whole soak", all);
  std::printf("[soak] %d assignments\n", churn.steps());
  for (const std::string &failure : churn.failures())
    ADD_FAILURE() << "assignment refused: " << failure;

  EXPECT_EQ(all.wrong_password_accepts, 0);
  EXPECT_EQ(all.wrong_identity_accepts, 0);
  EXPECT_EQ(down.accepted, 0) << "accepted while the directory was down";
  EXPECT_LE(all.longest_seconds,
            std::chrono::duration<double>(LOGIN_BOUND).count());
  std::int64_t right = 0;
  for (const Login_record &r : Login_load::between(records, began, killing))
    if (!r.wrong_password) ++right;
  ASSERT_GT(right, 0);
  double accepted_share =
      1.0 - static_cast<double>(settings_only.right_password_rejects) /
                static_cast<double>(right);
  std::printf(
      "[soak] right passwords accepted while settings changed: %.2f%%\n",
      100.0 * accepted_share);
  EXPECT_GE(accepted_share, 0.95);

  // Settle on known settings; a changed port makes the next login rebuild
  // the pool with an initial size of 3.
  host->query(
      "SET GLOBAL dirgate_auth_method_name = 'SIMPLE';"
      "SET GLOBAL dirgate_init_pool_size = 3;"
      "SET GLOBAL dirgate_server_port = 391");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong_results{0};
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        int user = (round * THREADS + t) % USERS + 1;
        if (!login(*host, user)) ++wrong_results;
        if (login(*host, user, true)) ++wrong_results;
      });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong_results.load(), 0) << "settled round " << round;
  }
  // The pool keeps what the settled rounds opened (it closes surplus only
  // after it has been idle for a while): at least its initial size, and no
  // more than the logins that ran at once, each connection with at most its
  // password checker beside it.
  int kept = test_support::own_sockets_to(directory_->port());
  EXPECT_GE(kept, 3) << "the pool should hold at least its initial size";
  EXPECT_LE(kept, 2 * THREADS)
      << "the pool should hold no more than the logins that ran at once";
  EXPECT_EQ(host->held_locks(), 0);
}

/* Bursts of logins while a connection setting toggles between two spellings
 * of the same server: every assignment makes the next login rebuild the
 * pool, so logins keep meeting a pool that is being rebuilt, or that a
 * rebuild has just made ready again. The directory is healthy and every
 * setting valid, so no right password may be refused. */
TEST_F(Pool_under_churn, SettleBurstsWhileAConnectionSettingTogglesRefuseNone) {
  auto host = make_host("1", "3");
  std::string server = directory_server();
  Setting_churn churn(*host, {{"server_host", {server, server + " " + server}}},
                      10ms);
  constexpr int BURSTS = 150;
  int refused = 0, wrong_accepted = 0;
  for (int burst = 0; burst < BURSTS; ++burst) {
    std::vector<std::thread> threads;
    std::atomic<int> refused_now{0}, wrong_now{0};
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        int user = (burst * THREADS + t) % USERS + 1;
        if (!login(*host, user)) ++refused_now;
        if (t % 4 == 0 && login(*host, user, true)) ++wrong_now;
      });
    for (std::thread &thread : threads) thread.join();
    refused += refused_now;
    wrong_accepted += wrong_now;
  }
  churn.stop();
  for (const std::string &failure : churn.failures())
    ADD_FAILURE() << "assignment refused: " << failure;
  std::printf("[settle] %d bursts of %d logins, %d assignments\n", BURSTS,
              THREADS, churn.steps());
  EXPECT_GT(churn.steps(), 0);
  EXPECT_EQ(refused, 0) << "right passwords refused";
  EXPECT_EQ(wrong_accepted, 0);
  EXPECT_EQ(host->held_locks(), 0);
}

class Pool_restart : public Pool_under_churn {};

/* Waits (bounded) while `threads` threads log in with right passwords, a
 * pause between logins, until the error log holds `lines` back-off lines in
 * all. Returns the logins made. */
int log_in_until_back_off_lines(quarn::Host &host, int threads,
                                std::size_t lines, std::chrono::seconds limit,
                                int *accepted) {
  std::atomic<bool> done{false};
  std::atomic<int> logins{0}, accepts{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 100000 && !done; ++i) {
        int user = (i * threads + t) % USERS + 1;
        if (host.login(Test_directory::generated_uid(user),
                       Test_directory::generated_password(user), "127.0.0.1")
                .accepted)
          ++accepts;
        ++logins;
        std::this_thread::sleep_for(5ms);
      }
    });
  Load_clock::time_point deadline = Load_clock::now() + limit;
  while (Load_clock::now() < deadline &&
         log_lines_with(host, "next start is tried in").size() < lines)
    std::this_thread::sleep_for(50ms);
  done = true;
  for (std::thread &worker : workers) worker.join();
  *accepted = accepts;
  return logins;
}

std::vector<std::string> back_off_delays(const quarn::Host &host) {
  std::vector<std::string> delays;
  const std::string marker = "next start is tried in ";
  for (const std::string &line : log_lines_with(host, marker)) {
    std::size_t at = line.find(marker) + marker.size();
    delays.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return delays;
}

TEST_F(Pool_restart, FailedStartsAreRetriedOncePerBackOffStepAndSuccessResets) {
  auto host = make_host("3", "3");
  // Three pooled connections, and the password checker beside the one the
  // login took.
  ASSERT_TRUE(login(*host, 1));
  EXPECT_EQ(test_support::own_sockets_to(directory_->port()), 4);

  // The directory dies under a filled pool: a login meets a dead connection
  // and restarts the pool, which fails; every later login is served (and
  // refused) on a connection of its own until the back-off has passed.
  directory_->kill_hard();
  int accepted = 0;
  int logins = log_in_until_back_off_lines(*host, 4, 3, 20s, &accepted);
  EXPECT_EQ(accepted, 0);
  EXPECT_GT(logins, 30) << "too few logins to show that they do not each "
                           "restart the pool";
  std::vector<std::string> delays = back_off_delays(*host);
  std::printf("[restart] %d logins, %zu pool starts\n", logins, delays.size());
  EXPECT_EQ(delays, (std::vector<std::string>{"1", "2", "4"}));

  // Back, and a connection setting changes: the pool starts at once,
  // whatever the back-off said, and serves the login.
  ASSERT_TRUE(directory_->start()) << directory_->error();
  host->query("SET GLOBAL dirgate_server_port = 390");
  EXPECT_TRUE(login(*host, 2));
  EXPECT_EQ(test_support::own_sockets_to(directory_->port()), 4);
  EXPECT_EQ(back_off_delays(*host).size(), 3u);

  // That start succeeded, so the next failure begins again at one second.
  // The logins stop once that line is seen; on a busy machine they can
  // outlast its one second and meet one more failed start, whose back-off
  // goes on from there.
  directory_->kill_hard();
  log_in_until_back_off_lines(*host, 2, 4, 20s, &accepted);
  delays = back_off_delays(*host);
  ASSERT_GE(delays.size(), 4u);
  for (std::size_t i = 3; i < delays.size(); ++i)
    EXPECT_EQ(delays[i], std::to_string(1 << (i - 3))) << "start " << i + 1;
  ASSERT_TRUE(directory_->start()) << directory_->error();
}

TEST_F(Pool_restart, InitPoolSizeAboveWhatTheOpenFileLimitHoldsIsRefused) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < 1024)
    GTEST_SKIP() << "open-file limit below 1024";
  auto host = make_host("3", "2");
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<quarn::Statement_result> refused =
      host->execute("SET GLOBAL dirgate_init_pool_size = 513");
  std::vector<std::string> warnings = host->warnings();
  std::vector<quarn::Statement_result> taken =
      host->execute("SET GLOBAL dirgate_init_pool_size = 512");
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].ok);
  EXPECT_NE(refused[0].error.find("can't be set to the value of '513'"),
            std::string::npos)
      << refused[0].error;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("open-file limit of 1024"), std::string::npos)
      << warnings[0];
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].ok) << taken[0].error;
  EXPECT_EQ(host->query("SHOW VARIABLES LIKE 'dirgate_init_pool_size'")
                .rows.at(0)
                .at(1),
            "512");
}

}  // namespace
