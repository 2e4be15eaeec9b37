/* dirgate under a failing directory: 16 threads log in through the host
 * continuously with a mix of right and wrong passwords while the test
 * directory is killed or stopped and restarted, frozen and thawed, or one of
 * two configured servers is down. Every login's outcome is checked against the
 * directory's truth (the generated users' passwords and DNs).
 *
 * What is asserted: no wrong password is ever accepted and no login is
 * accepted as someone else; no login is accepted while the directory cannot
 * answer; every login returns (a frozen directory cannot hold one beyond the
 * connection's time-outs); after the directory is back, right-password
 * logins succeed again without any assignment. Recovery time and the
 * longest login are measured and printed, not asserted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory_suite.h"
#include "host/host.h"
#include "login_host.h"
#include "login_load.h"
#include "silent_server.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

constexpr int THREADS = 16;
constexpr int USERS = 64;
/* The time limit dirgate gives every directory handle, for connecting and
 * for each call. A login against a directory that accepts connections but
 * never answers should end within two of them plus a second. */
constexpr int TIME_OUT_SECONDS = 5;
constexpr auto LOGIN_BOUND = std::chrono::seconds(2 * TIME_OUT_SECONDS + 1);
/* Generous limits for polling; reaching one is a failure, not a figure. */
constexpr auto RECOVERY_LIMIT = 20s;
constexpr auto RETURN_LIMIT = 60s;

enum class Mode { POOLED, PRIVATE, AD_FOREST };

/* How the directory goes away: SIGKILL, or a graceful stop by SIGTERM, in
 * which slapd ends the searches it is running with a notice of
 * disconnection before it closes the connections. */
enum class Outage { KILL, STOP };

const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::POOLED:
      return "pooled";
    case Mode::PRIVATE:
      return "private";
    case Mode::AD_FOREST:
      return "ad_forest";
  }
  return "?";
}

double seconds_between(Load_clock::time_point a, Load_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

/* Stops the load; a login that has not returned by then has hung, and the
 * threads inside it cannot be joined, so the run ends here. */
void stop_or_abort(Login_load &load, const std::string &label) {
  if (load.stop(std::chrono::duration_cast<std::chrono::seconds>(RETURN_LIMIT)))
    return;
  ADD_FAILURE()
      << label << ": a login had not returned "
      << std::chrono::duration_cast<std::chrono::seconds>(RETURN_LIMIT).count()
      << " s after the load was asked to stop (hung login)";
  std::fprintf(stderr, "%s: hung login; aborting\n", label.c_str());
  std::fflush(nullptr);
  std::abort();
}

class Directory_faults : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    start_directory("dirgate_directory_faults", USERS);
  }

  /* The host with dirgate installed for `mode`, and one account per
   * generated user. log_status 1: thousands of failing logins would
   * otherwise fill the host's in-memory error log. */
  static std::unique_ptr<quarn::Host> make_host(
      Mode mode, const std::string &server_host) {
    Dirgate_options options =
        directory_options(Test_directory::base_dn(), true);
    options["server_host"] = server_host;
    options["log_status"] = "1";
    options["max_pool_size"] = mode == Mode::PRIVATE ? "0" : "1000";
    options["auth_method_name"] =
        mode == Mode::AD_FOREST ? "AD-FOREST" : "SIMPLE";
    auto host = start_host_with_dirgate(options);
    create_generated_accounts(*host, USERS);
    return host;
  }

  /* After the load: rounds of THREADS concurrent logins, one right and one
   * wrong password each, must all come out as the directory says. A pooled
   * connection that went stale and was kept would fail a right one here. */
  static Login_tally settled_rounds(quarn::Host &host, int rounds) {
    std::vector<std::vector<Login_record>> per_thread(THREADS);
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
          int user = (round * THREADS + t) % USERS + 1;
          for (bool wrong : {false, true}) {
            Login_record r;
            r.user = user;
            r.wrong_password = wrong;
            std::string password = Test_directory::generated_password(user);
            if (wrong) password += "-wrong";
            r.start = Load_clock::now();
            quarn::Login_result result = host.login(
                Test_directory::generated_uid(user), password, "127.0.0.1");
            r.end = Load_clock::now();
            r.accepted = result.accepted;
            r.wrong_identity =
                result.accepted &&
                result.external_user != Test_directory::generated_dn(user);
            per_thread[t].push_back(r);
          }
        });
      }
      for (std::thread &thread : threads) thread.join();
    }
    std::vector<Login_record> all;
    for (const auto &records : per_thread)
      all.insert(all.end(), records.begin(), records.end());
    return Login_load::tally(all);
  }

  static void expect_as_the_directory_says(const Login_tally &t,
                                           const std::string &label) {
    EXPECT_GT(t.accepted, 0) << label;
    EXPECT_EQ(t.wrong_password_accepts, 0) << label;
    EXPECT_EQ(t.right_password_rejects, 0) << label;
    EXPECT_EQ(t.wrong_identity_accepts, 0) << label;
  }

  /* The directory goes away under the load (`outage`) and is started again:
   * no wrong password or wrong identity is accepted, nothing while it is
   * down, and right-password logins succeed again once it answers. */
  static void outage_and_restart(Mode mode, Outage outage) {
    const std::string label =
        std::string(outage == Outage::KILL ? "kill/restart, "
                                           : "stop/restart, ") +
        mode_name(mode);
    auto host = make_host(mode, directory_server());
    Login_load load(*host, THREADS, USERS);
    Load_clock::time_point began = Load_clock::now();
    std::this_thread::sleep_for(1s);

    Load_clock::time_point going = Load_clock::now();
    if (outage == Outage::KILL)
      directory_->kill_hard();  // returns once slapd is gone
    else
      directory_->stop();  // returns once slapd has exited
    Load_clock::time_point gone = Load_clock::now();
    std::this_thread::sleep_for(2s);
    Load_clock::time_point restarting = Load_clock::now();
    bool restarted = directory_->start();  // returns once it answers a search
    Load_clock::time_point answering = Load_clock::now();
    Load_clock::time_point first_accept{};
    bool recovered =
        restarted && load.wait_for_right_accept(
                         answering, answering + RECOVERY_LIMIT, &first_accept);
    if (recovered) std::this_thread::sleep_for(1s);
    stop_or_abort(load, label);
    ASSERT_TRUE(restarted) << directory_->error();

    std::vector<Login_record> records = load.records();
    Login_tally all = Login_load::tally(records);
    Login_tally before =
        Login_load::tally(Login_load::between(records, began, going));
    Login_tally down =
        Login_load::tally(Login_load::between(records, gone, restarting));
    Login_tally after =
        Login_load::tally(Login_load::started_after(records, answering));
    print_tally(label + ", before the outage", before);
    print_tally(label + ", directory down", down);
    print_tally(label + ", after the restart", after);
    print_tally(label + ", whole run", all);
    if (recovered)
      std::printf(
          "[%s] first right-password accept %.3f s after the directory "
          "answered (aim: within 3 s)\n",
          label.c_str(), seconds_between(answering, first_accept));

    EXPECT_EQ(all.wrong_password_accepts, 0) << label;
    EXPECT_EQ(all.wrong_identity_accepts, 0) << label;
    EXPECT_EQ(down.accepted, 0)
        << label << ": a login was accepted while the directory was down";
    EXPECT_GT(down.logins, 0)
        << label << ": no login returned while the directory was down";
    expect_as_the_directory_says(before, label + ", before the outage");
    EXPECT_TRUE(recovered) << label
                           << ": no right-password login was accepted within "
                           << RECOVERY_LIMIT.count()
                           << " s of the directory answering again";

    Login_tally settled = settled_rounds(*host, 3);
    print_tally(label + ", settled rounds", settled);
    expect_as_the_directory_says(settled,
                                 label + ", settled rounds after recovery");
  }
};

class Directory_faults_by_mode : public Directory_faults,
                                 public testing::WithParamInterface<Mode> {};

TEST_P(Directory_faults_by_mode,
       KilledDirectoryNeverLetsAWrongPasswordInAndLoginsRecoverAfterRestart) {
  outage_and_restart(GetParam(), Outage::KILL);
}

TEST_P(Directory_faults_by_mode,
       StoppedDirectoryNeverLetsAWrongPasswordInAndLoginsRecoverAfterRestart) {
  outage_and_restart(GetParam(), Outage::STOP);
}

TEST_P(Directory_faults_by_mode,
       FrozenDirectoryEndsEveryLoginRejectedAndLoginsRecoverAfterThaw) {
  const std::string label =
      std::string("freeze/thaw, ") + mode_name(GetParam());
  auto host = make_host(GetParam(), directory_server());
  Login_load load(*host, THREADS, USERS);
  Load_clock::time_point began = Load_clock::now();
  std::this_thread::sleep_for(1s);

  Load_clock::time_point freezing = Load_clock::now();
  directory_->freeze();
  // SIGSTOP takes effect a moment after kill() returns; logins started
  // within that moment may still be answered.
  Load_clock::time_point frozen = Load_clock::now() + 50ms;
  std::this_thread::sleep_for(10s);
  // Still frozen: every thread must come back from a login begun during the
  // freeze on its own, through the time-outs, not through the thaw.
  bool all_returned = load.wait_for_every_thread_to_finish_one(
      frozen, Load_clock::now() + LOGIN_BOUND + 10s);
  Load_clock::time_point thawing = Load_clock::now();
  directory_->thaw();
  Load_clock::time_point first_accept{};
  bool recovered = load.wait_for_right_accept(thawing, thawing + RECOVERY_LIMIT,
                                              &first_accept);
  if (recovered) std::this_thread::sleep_for(1s);
  stop_or_abort(load, label);

  std::vector<Login_record> records = load.records();
  Login_tally all = Login_load::tally(records);
  Login_tally before =
      Login_load::tally(Login_load::between(records, began, freezing));
  Login_tally during =
      Login_load::tally(Login_load::between(records, frozen, thawing));
  // Logins that overlap the freeze at all, the ones the time-outs must end.
  std::vector<Login_record> overlapping;
  for (const Login_record &r : records)
    if (r.end > frozen && r.start < thawing) overlapping.push_back(r);
  Login_tally held = Login_load::tally(overlapping);
  print_tally(label + ", before the freeze", before);
  print_tally(label + ", started and ended while frozen", during);
  print_tally(label + ", overlapping the freeze", held);
  print_tally(label + ", whole run", all);
  std::printf(
      "[%s] frozen %.1f s; longest login overlapping the freeze %.3f s (aim: "
      "at most "
      "2 x %d s + 1 s = %lld s)\n",
      label.c_str(), seconds_between(frozen, thawing), held.longest_seconds,
      TIME_OUT_SECONDS, static_cast<long long>(LOGIN_BOUND.count()));
  if (recovered)
    std::printf("[%s] first right-password accept %.3f s after the thaw\n",
                label.c_str(), seconds_between(thawing, first_accept));

  EXPECT_EQ(all.wrong_password_accepts, 0) << label;
  EXPECT_EQ(all.wrong_identity_accepts, 0) << label;
  expect_as_the_directory_says(before, label + ", before the freeze");
  EXPECT_TRUE(all_returned)
      << label
      << ": a thread did not finish any login begun during the "
         "freeze while the directory stayed frozen (held beyond the "
         "time-outs)";
  EXPECT_GT(during.logins, 0) << label;
  EXPECT_EQ(during.accepted, 0)
      << label << ": a login was accepted while the directory was frozen";
  EXPECT_TRUE(recovered) << label
                         << ": no right-password login was accepted within "
                         << RECOVERY_LIMIT.count() << " s of the thaw";

  Login_tally settled = settled_rounds(*host, 3);
  print_tally(label + ", settled rounds", settled);
  expect_as_the_directory_says(settled,
                               label + ", settled rounds after the thaw");
}

/* The pool's idle connections outlive a restart of the directory that
 * happens while nobody logs in; the first logins afterwards meet them. */
TEST_F(Directory_faults, RestartWhileIdleLeavesNoStalePooledConnectionBehind) {
  const std::string label = "restart while idle, pooled";
  auto host = make_host(Mode::POOLED, directory_server());
  Login_tally warm = settled_rounds(*host, 1);  // fills the pool
  expect_as_the_directory_says(warm, label + ", before the restart");

  directory_->kill_hard();
  ASSERT_TRUE(directory_->start()) << directory_->error();
  Load_clock::time_point answering = Load_clock::now();
  Login_load load(*host, THREADS, USERS);
  Load_clock::time_point first_accept{};
  bool recovered = load.wait_for_right_accept(
      answering, answering + RECOVERY_LIMIT, &first_accept);
  if (recovered) std::this_thread::sleep_for(1s);
  stop_or_abort(load, label);
  Login_tally after = Login_load::tally(load.records());
  print_tally(label + ", after the restart", after);
  if (recovered)
    std::printf(
        "[%s] first right-password accept %.3f s after the directory "
        "answered\n",
        label.c_str(), seconds_between(answering, first_accept));
  EXPECT_EQ(after.wrong_password_accepts, 0) << label;
  EXPECT_EQ(after.wrong_identity_accepts, 0) << label;
  EXPECT_TRUE(recovered) << label;
  Login_tally settled = settled_rounds(*host, 3);
  print_tally(label + ", settled rounds", settled);
  expect_as_the_directory_says(settled, label + ", settled rounds");
}

INSTANTIATE_TEST_SUITE_P(Modes, Directory_faults_by_mode,
                         testing::Values(Mode::POOLED, Mode::PRIVATE,
                                         Mode::AD_FOREST),
                         [](const testing::TestParamInfo<Mode> &info) {
                           return std::string(mode_name(info.param));
                         });

struct Two_servers_case {
  Mode mode;
  bool down_first;
};

class Two_servers : public Directory_faults,
                    public testing::WithParamInterface<Two_servers_case> {};

TEST_P(Two_servers, LoginsSucceedThroughTheServerThatIsUp) {
  const Two_servers_case c = GetParam();
  const std::string label = std::string("two servers, ") + mode_name(c.mode) +
                            (c.down_first ? ", first down" : ", second down");
  int dead = Silent_server::closed_port();
  ASSERT_NE(dead, 0);
  std::string down = "127.0.0.1:" + std::to_string(dead);
  std::string servers = c.down_first ? down + " " + directory_server()
                                     : directory_server() + " " + down;
  auto host = make_host(c.mode, servers);
  Login_load load(*host, THREADS, USERS);
  std::this_thread::sleep_for(1500ms);
  stop_or_abort(load, label);
  Login_tally all = Login_load::tally(load.records());
  print_tally(label, all);
  expect_as_the_directory_says(all, label);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Two_servers,
    testing::Values(Two_servers_case{Mode::POOLED, true},
                    Two_servers_case{Mode::POOLED, false},
                    Two_servers_case{Mode::PRIVATE, true},
                    Two_servers_case{Mode::PRIVATE, false},
                    Two_servers_case{Mode::AD_FOREST, true},
                    Two_servers_case{Mode::AD_FOREST, false}),
    [](const testing::TestParamInfo<Two_servers_case> &info) {
      return std::string(mode_name(info.param.mode)) +
             (info.param.down_first ? "_first_down" : "_second_down");
    });

class Silent_first : public Directory_faults,
                     public testing::WithParamInterface<Mode> {};

/* A server that accepts connections and never answers, listed before the
 * healthy one: the logins that meet it time out once and move on to the next
 * server, which serves them; the silent server is then passed over, so no
 * thread meets its time-out a second time within the server's rest. */
TEST_P(Silent_first,
       LoginsFailOverToTheNextServerAndLaterOnesSkipTheSilentOne) {
  const std::string label =
      std::string("silent first, ") + mode_name(GetParam());
  Silent_server silent;
  ASSERT_NE(silent.port(), 0);
  auto host = make_host(GetParam(), silent.entry() + " " + directory_server());
  Login_load load(*host, THREADS, USERS);
  // Long enough for the first logins to time out on the silent server and
  // for many to follow.
  std::this_thread::sleep_for(std::chrono::seconds(TIME_OUT_SECONDS + 3));
  stop_or_abort(load, label);
  std::vector<Login_record> records = load.records();
  Login_tally all = Login_load::tally(records);
  print_tally(label, all);
  int slow = 0;
  for (const Login_record &r : records)
    if (seconds_between(r.start, r.end) >= TIME_OUT_SECONDS) ++slow;
  std::printf("[%s] %d logins met the silent server's time-out\n",
              label.c_str(), slow);
  expect_as_the_directory_says(all, label);
  EXPECT_LE(all.longest_seconds,
            std::chrono::duration<double>(LOGIN_BOUND).count())
      << label;
  EXPECT_LE(slow, THREADS) << label << ": the silent server was not skipped";
  EXPECT_GT(all.logins, 2 * THREADS) << label;
}

INSTANTIATE_TEST_SUITE_P(Modes, Silent_first,
                         testing::Values(Mode::POOLED, Mode::PRIVATE,
                                         Mode::AD_FOREST),
                         [](const testing::TestParamInfo<Mode> &info) {
                           return std::string(mode_name(info.param));
                         });

}  // namespace
