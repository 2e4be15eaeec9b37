// The failure budget on its own, with a clock the test moves: which class a
// login counts in, when a class is spent and when it refills, that a repeated
// wrong password counts once, that the names kept stay within the bound, and
// that logins running at once cannot together pass the limit, while right
// passwords running at once all get in.
#include "failure_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace dirgate;

namespace {

using Clock = Failure_budget::Clock;
using std::chrono::seconds;

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

/* One login that the directory answers: wrong password `password` (or
 * right when `right`). Returns whether the budget let it reach the
 * directory. */
bool attempt(Failure_budget &budget, const std::string &name,
             const std::string &host, const std::string &password, bool right,
             Clock::time_point now) {
  Failure_budget::Attempt a = budget.begin(name, host, now);
  if (a.refusal()) return false;
  if (right)
    a.succeeded(now);
  else
    a.failed(password, now);
  return true;
}

TEST(Failure_budget,
     ASpentClassRefusesItsHostsUntilAPeriodAfterItsLastFailure) {
  Failure_budget budget;
  budget.configure(3, seconds(10));
  ASSERT_TRUE(attempt(budget, "alice", "office", "", true, T0));
  for (int i = 0; i < 10; ++i)
    attempt(budget, "alice", "evil", "guess-" + std::to_string(i), false,
            T0 + seconds(i));
  // Three guesses counted (at 0, 1 and 2 s), then refused.
  Failure_budget::Attempt refused =
      budget.begin("alice", "evil", T0 + seconds(5));
  ASSERT_TRUE(refused.refusal());
  EXPECT_FALSE(refused.refusal()->familiar_host);
  EXPECT_EQ(refused.refusal()->refills_in, seconds(7));
  EXPECT_FALSE(refused.refusal()->first) << "logged at the first refusal";
  EXPECT_EQ(budget.throttled_names(T0 + seconds(5)), 1u);

  struct Case {
    const char *host;
    int at;  // seconds after T0
    bool reaches_directory;
  } cases[] = {
      {"office", 5, true},      // the familiar host has its own budget
      {"elsewhere", 5, false},  // a never-seen host shares the others'
      {"evil", 11, false},      // still within the period of the last failure
      {"evil", 12, true},       // a period after it
  };
  for (const Case &c : cases)
    EXPECT_EQ(attempt(budget, "alice", c.host, "", true, T0 + seconds(c.at)),
              c.reaches_directory)
        << c.host << " at " << c.at << " s";
  // bob's budget is his own.
  EXPECT_TRUE(attempt(budget, "bob", "evil", "", true, T0 + seconds(5)));
}

TEST(Failure_budget, AFamiliarHostsClassIsClearedByItsSuccessAndIsItsOwn) {
  Failure_budget budget;
  budget.configure(2, seconds(60));
  ASSERT_TRUE(attempt(budget, "alice", "office", "", true, T0));
  ASSERT_TRUE(attempt(budget, "alice", "office", "typo-1", false, T0));
  ASSERT_TRUE(attempt(budget, "alice", "office", "", true, T0));
  ASSERT_TRUE(attempt(budget, "alice", "office", "typo-2", false, T0));
  // One failure since the success: not spent.
  ASSERT_TRUE(attempt(budget, "alice", "office", "typo-3", false, T0));
  Failure_budget::Attempt refused = budget.begin("alice", "office", T0);
  ASSERT_TRUE(refused.refusal());
  EXPECT_TRUE(refused.refusal()->familiar_host);
  EXPECT_TRUE(refused.refusal()->first);
  EXPECT_FALSE(budget.begin("alice", "office", T0).refusal()->first);
  // The other hosts' class is untouched by the familiar host's failures.
  EXPECT_TRUE(attempt(budget, "alice", "home", "", true, T0));
}

TEST(Failure_budget, TheSameWrongPasswordAgainCountsOnce) {
  Failure_budget budget;
  ASSERT_TRUE(budget.has_key());
  budget.configure(3, seconds(60));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(
        attempt(budget, "alice", "office", "tpyo", false, T0 + seconds(i)))
        << i;
  // Two different ones make three, the limit.
  ASSERT_TRUE(attempt(budget, "alice", "office", "other-1", false, T0));
  ASSERT_TRUE(attempt(budget, "alice", "office", "other-2", false, T0));
  EXPECT_TRUE(budget.begin("alice", "office", T0).refusal());
  // The digest is the name's: bob's same password counts for bob.
  for (int i = 0; i < 3; ++i)
    attempt(budget, "bob", "office", i == 0 ? "tpyo" : "x" + std::to_string(i),
            false, T0);
  EXPECT_TRUE(budget.begin("bob", "office", T0).refusal());
}

TEST(Failure_budget, OffCountsNothingAndAChangeClearsEveryBudget) {
  Failure_budget budget;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(attempt(budget, "alice", "evil", std::to_string(i), false, T0));
  EXPECT_EQ(budget.tracked_names(), 0u);
  budget.configure(1, seconds(60));
  ASSERT_TRUE(attempt(budget, "alice", "evil", "a", false, T0));
  EXPECT_TRUE(budget.begin("alice", "evil", T0).refusal());
  // An attempt begun before a change counts for nothing after it.
  Failure_budget::Attempt before = budget.begin("bob", "evil", T0);
  budget.configure(1, seconds(60));
  before.failed("b", T0);
  EXPECT_FALSE(budget.begin("alice", "evil", T0).refusal());
  EXPECT_FALSE(budget.begin("bob", "evil", T0).refusal());
}

TEST(Failure_budget, KeepsAtMostItsBoundOfNamesDroppingTheLeastRecentlyUsed) {
  Failure_budget budget(100);
  budget.configure(1, seconds(60));
  ASSERT_TRUE(attempt(budget, "alice", "evil", "a", false, T0));
  for (int i = 0; i < 99; ++i)
    attempt(budget, "user" + std::to_string(i), "evil", "x", false, T0);
  EXPECT_EQ(budget.tracked_names(), 100u);
  // alice is used again, so user0 is the least recently used.
  EXPECT_TRUE(budget.begin("alice", "evil", T0).refusal());
  for (int i = 100; i < 1000; ++i)
    attempt(budget, "user" + std::to_string(i), "evil", "x", false, T0);
  EXPECT_EQ(budget.tracked_names(), 100u);
  // Names that never failed (an unknown user, a login that ended without an
  // answer) are not kept.
  { Failure_budget::Attempt unanswered = budget.begin("nobody", "evil", T0); }
  EXPECT_EQ(budget.tracked_names(), 100u);
  EXPECT_FALSE(budget.begin("user0", "evil", T0).refusal());
}

TEST(Failure_budget,
     ConcurrentLoginsTogetherSendAtMostTheLimitOfWrongPasswords) {
  Failure_budget budget;
  budget.configure(3, seconds(600));
  std::atomic<int> reached{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Failure_budget::Attempt a = budget.begin("alice", "evil", Clock::now());
        if (a.refusal()) continue;
        ++reached;
        a.failed("guess-" + std::to_string(t) + "-" + std::to_string(i),
                 Clock::now());
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(reached.load(), 3);
  EXPECT_EQ(budget.throttled_names(Clock::now()), 1u);
}

TEST(Failure_budget, ABurstOfRightPasswordsAllGetInWhileNoneHasFailed) {
  // More logins at once than the limit, from one host that is not familiar
  // yet (a client's pool opening its connections): each waits for a place
  // instead of being refused, and every one is accepted.
  Failure_budget budget;
  budget.configure(2, seconds(600));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Failure_budget::Attempt a = budget.begin("alice", "app", Clock::now());
        if (a.refusal()) {
          ++refused;
          continue;
        }
        std::this_thread::yield();  // the directory's answer takes a while
        a.succeeded(Clock::now());
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(budget.throttled_names(Clock::now()), 0u);
}

}  // namespace
