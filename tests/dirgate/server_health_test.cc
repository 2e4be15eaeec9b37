// The server health record: a rest, the single probe once it
// is over, how a probe's claim ends, and the record of servers that let the
// time limit pass. Times are given to the record, never waited for.
#include "server_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace dirgate;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/* A URL of its own per test, so that no test sees another's record. */
std::string fresh_url() {
  static std::atomic<int> next{1};
  return "ldap://health-" + std::to_string(next++) + ".test:389";
}

/* Just past the rest of a server marked down now. */
Clock::time_point after_rest() { return Clock::now() + SERVER_REST_TIME + 1s; }

TEST(Server_health, OneOfManyConcurrentCallersProbesAServerWhoseRestIsOver) {
  Server_health health;
  const std::string url = fresh_url();
  health.mark_down(url);
  const Clock::time_point later = after_rest();
  constexpr int CALLERS = 16;
  std::vector<Server_probe> probes;
  for (int i = 0; i < CALLERS; ++i) probes.emplace_back(health);
  std::vector<int> rests(CALLERS, -1);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLERS; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < CALLERS) std::this_thread::yield();
      rests[i] = probes[i].rests(url, later) ? 1 : 0;
    });
  for (std::thread &thread : threads) thread.join();
  int held = 0, resting = 0;
  for (int i = 0; i < CALLERS; ++i) {
    held += probes[i].held() ? 1 : 0;
    resting += rests[i];
    EXPECT_NE(probes[i].held(), rests[i] == 1) << "caller " << i;
  }
  EXPECT_EQ(held, 1);
  EXPECT_EQ(resting, CALLERS - 1);
  EXPECT_EQ(health.standing(url, later), Server_standing::PROBING);
  EXPECT_TRUE(health.is_down(url, later));
  health.mark_up(url);
}

TEST(Server_health, AProbesClaimEndsWithItsOutcomeOrWithTheClaim) {
  Server_health health;
  const std::string url = fresh_url();
  EXPECT_EQ(health.standing(url), Server_standing::UP);
  Server_probe none(health);
  EXPECT_FALSE(none.rests(url)) << "a server that never failed";
  EXPECT_FALSE(none.held());

  health.mark_down(url);
  EXPECT_EQ(health.standing(url), Server_standing::RESTING);
  EXPECT_TRUE(none.rests(url)) << "within its rest";
  EXPECT_FALSE(none.held());

  // A claim that ends without an outcome leaves the server due.
  Clock::time_point later = after_rest();
  EXPECT_EQ(health.standing(url, later), Server_standing::PROBE_DUE);
  {
    Server_probe first(health);
    EXPECT_FALSE(first.rests(url, later));
    EXPECT_TRUE(first.held());
    Server_probe moved = std::move(first);
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(health.standing(url, later), Server_standing::PROBING);
  }
  EXPECT_EQ(health.standing(url, later), Server_standing::PROBE_DUE);

  // A failed probe starts a new rest; the old claim, ended by it, does not
  // end the next one's.
  Server_probe failed(health);
  ASSERT_FALSE(failed.rests(url, later));
  health.mark_down(url);
  EXPECT_EQ(health.standing(url), Server_standing::RESTING);
  later = after_rest();
  Server_probe next(health);
  ASSERT_FALSE(next.rests(url, later));
  ASSERT_TRUE(next.held());
  failed.release();
  EXPECT_EQ(health.standing(url, later), Server_standing::PROBING);

  // An answer takes the server out of the record, claim and all, once.
  EXPECT_TRUE(health.mark_up(url));
  EXPECT_FALSE(health.mark_up(url));
  EXPECT_EQ(health.standing(url, later), Server_standing::UP);
  next.release();
  EXPECT_EQ(health.standing(url, later), Server_standing::UP);
}

TEST(Server_health, OnlyAnUnansweredFailureSinceAGivenTimeIsRemembered) {
  Server_health health;
  struct Case {
    const char *what;
    bool unanswered;
    bool since_before; /* `since` taken before the failure */
    bool remembered;
  };
  const Case cases[] = {
      {"no answer, after since", true, true, true},
      {"no answer, before since", true, false, false},
      {"refused, after since", false, true, false},
  };
  for (const Case &c : cases) {
    const std::string url = fresh_url();
    Clock::time_point since = Clock::now();
    if (!c.since_before) since += 1h;
    health.mark_down(url, c.unanswered);
    EXPECT_EQ(health.went_unanswered_since(url, since), c.remembered) << c.what;
    health.mark_up(url);
    EXPECT_FALSE(health.went_unanswered_since(url, since - 2h))
        << c.what << ": after the server answered";
  }
}

}  // namespace
