// The failure budget in front of slapd, under both methods, with and
// without the pool: a guesser on one host reaches the directory at most
// `failure_limit` times for a name, the name's familiar host still logs in,
// other hosts share the guesser's spent budget, a refusal makes no
// directory operation at all, and the budget refills after the period. The
// directory's own log (slapd's stats level) says what reached it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string ALICE_DN = "uid=alice,ou=People," + BASE;

/* The requests in the directory's log since the previous call: all of them,
 * and the binds as `dn`. slapd writes a request's line when it arrives, so
 * a login that has returned is logged in full. */
class Request_log {
 public:
  explicit Request_log(std::string path) : path_(std::move(path)) { next(); }

  struct Counts {
    int requests = 0;
    int binds_as_alice = 0;
  };

  Counts next() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    Counts got;
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      std::size_t op = line.find(" op=");
      if (op == std::string::npos) continue;
      std::size_t kind = line.find(' ', op + 1);
      if (kind == std::string::npos) continue;
      std::string rest = line.substr(kind + 1);
      bool bind = rest.starts_with("BIND dn=\"") &&
                  rest.find(" method=") != std::string::npos;
      if (bind || rest.starts_with("SRCH base=") || rest.starts_with("EXT "))
        ++got.requests;
      if (bind && rest.starts_with("BIND dn=\"" + ALICE_DN + "\""))
        ++got.binds_as_alice;
    }
    return got;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

struct Mode {
  const char *method;
  const char *max_pool_size;
};

class Failure_budget_login : public Directory_suite,
                             public testing::WithParamInterface<Mode> {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_failure_budget";
    start_directory(std::move(options));
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, true));
    plugin.set_startup_option("auth_method_name", GetParam().method);
    plugin.set_startup_option("max_pool_size", GetParam().max_pool_size);
    plugin.set_startup_option("init_pool_size", "1");
    plugin.set_startup_option("failure_limit", "3");
    plugin.set_startup_option("failure_period", "2");
    ASSERT_TRUE(plugin.start());
    ASSERT_TRUE(plugin.create_account("alice", ""));
  }

  bool login(const std::string &password, const std::string &host) {
    return plugin.host().login("alice", password, host).accepted;
  }

  std::map<std::string, std::string> status() {
    std::map<std::string, std::string> values;
    for (const auto &row : plugin.host().query("SHOW STATUS").rows)
      values[row.at(0).value_or("")] = row.at(1).value_or("");
    return values;
  }

  int lines_holding(const std::string &part) const {
    int n = 0;
    for (const std::string &text : plugin.texts(15134))
      if (text.find(part) != std::string::npos) ++n;
    return n;
  }

  Login_host plugin;
};

TEST_P(Failure_budget_login,
       AGuesserSpendsOnlyItsHostsBudgetAndNeverTheAccount) {
  Request_log directory(directory_->log_file());
  ASSERT_TRUE(login("alice-pass", "office"));
  directory.next();

  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(login("guess-" + std::to_string(i), "evil")) << i;
  EXPECT_EQ(directory.next().binds_as_alice, 3);

  struct Step {
    const char *what;
    const char *host;
    bool accepted;
  } steps[] = {
      {"the right password from the guesser's host", "evil", false},
      {"the familiar host has a budget of its own", "office", true},
      {"a never-seen host shares the other hosts' budget", "elsewhere", false},
  };
  for (const Step &step : steps) {
    EXPECT_EQ(login("alice-pass", step.host), step.accepted) << step.what;
    Request_log::Counts got = directory.next();
    if (!step.accepted) {
      EXPECT_EQ(got.requests, 0) << step.what;
    }
  }
  std::map<std::string, std::string> shown = status();
  EXPECT_EQ(shown["dirgate_throttled_names"], "1");
  // Seven guesses and two right passwords refused, each counted; the line
  // is written once for the name and its class.
  EXPECT_EQ(shown["dirgate_logins_rejected_throttled"], "9");
  EXPECT_EQ(shown["dirgate_logins_rejected_wrong_password"], "3");
  EXPECT_EQ(lines_holding("too many failed logins: the budget of other hosts"),
            1);

  // A period after the last counted failure the budget has refilled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(status()["dirgate_throttled_names"], "0");
  EXPECT_TRUE(login("alice-pass", "evil"));
}

TEST_P(Failure_budget_login, ATypoRepeatedDoesNotSpendTheBudget) {
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(login("alice-pasz", "office")) << i;
  EXPECT_TRUE(login("alice-pass", "office"));
  EXPECT_EQ(status()["dirgate_logins_rejected_throttled"], "0");
}

TEST_P(Failure_budget_login,
       AChangedSettingClearsEveryBudgetAndZeroTurnsItOff) {
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(login("guess-" + std::to_string(i), "evil"));
  EXPECT_FALSE(login("alice-pass", "evil"));
  ASSERT_TRUE(plugin.assign("failure_period", "600"));
  EXPECT_TRUE(login("alice-pass", "evil"));
  ASSERT_TRUE(plugin.assign("failure_limit", "0"));
  Request_log directory(directory_->log_file());
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(login("other-" + std::to_string(i), "evil"));
  EXPECT_EQ(directory.next().binds_as_alice, 5);
  EXPECT_TRUE(login("alice-pass", "evil"));
  EXPECT_FALSE(plugin.assign("failure_limit", "1001"));
  EXPECT_FALSE(plugin.assign("failure_period", "0"));
}

TEST_P(Failure_budget_login, ConcurrentGuessesReachTheDirectoryAtMostTheLimit) {
  ASSERT_TRUE(login("alice-pass", "office"));
  Request_log directory(directory_->log_file());
  std::vector<std::thread> guessers;
  for (int t = 0; t < 8; ++t)
    guessers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(login(
            "guess-" + std::to_string(t) + "-" + std::to_string(i), "evil"));
    });
  for (std::thread &guesser : guessers) guesser.join();
  EXPECT_EQ(directory.next().binds_as_alice, 3);
  EXPECT_EQ(status()["dirgate_logins_rejected_throttled"], "77");
  EXPECT_TRUE(login("alice-pass", "office"));
}

INSTANTIATE_TEST_SUITE_P(Modes, Failure_budget_login,
                         testing::Values(Mode{"SIMPLE", "4"},
                                         Mode{"SIMPLE", "0"},
                                         Mode{"AD-FOREST", "4"}),
                         [](const testing::TestParamInfo<Mode> &info) {
                           std::string name =
                               std::string(info.param.method) +
                               (info.param.max_pool_size[0] == '0' ? "_own"
                                                                   : "_pooled");
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
