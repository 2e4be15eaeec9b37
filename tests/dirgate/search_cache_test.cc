// The kept search answers on their own: the bound and its order, the time,
// the generation that keeps a stale answer out, and many threads at once.
#include "search_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace dirgate;

namespace {

using Clock = Search_cache::Clock;
using std::chrono::seconds;

// Exercises the cache without a directory, using made-up answers whose DN is usually the key
// itself, so that a mixed-up answer shows. Times are passed in, so expiry is tested without
// waiting. Each keep also hands over a generation, and the cache takes the answer only if that is
// still the current one.
Kept_searches found(const std::string &dn) {
  Kept_searches answer;
  answer.dn = dn;
  answer.server = "ldap://127.0.0.1:389";
  answer.groups_found = true;
  answer.groups = {"dba"};
  return answer;
}

TEST(Search_cache, TheLeastRecentlyUsedNameIsPushedOutAtTheBound) {
  Search_cache cache(3);
  Clock::time_point now = Clock::now();
  Clock::time_point later = now + seconds(60);
  // After this the order from oldest to newest is a, b, c. The lookup of a makes it b, c, a, so
  // keeping d in a cache of three pushes out b.
  for (const char *name : {"a", "b", "c"})
    ASSERT_TRUE(cache.keep(name, found(name), later, cache.generation()));
  ASSERT_NE(cache.find("a", now), nullptr);  // a is now the most recent
  ASSERT_TRUE(cache.keep("d", found("d"), later, cache.generation()));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("b", now), nullptr);
  for (const char *name : {"a", "c", "d"}) {
    std::shared_ptr<const Kept_searches> kept = cache.find(name, now);
    ASSERT_NE(kept, nullptr) << name;
    EXPECT_EQ(kept->dn, name);
  }
  // Keeping a name again replaces its answer and takes no second place.
  ASSERT_TRUE(cache.keep("a", found("a2"), later, cache.generation()));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("a", now)->dn, "a2");
}

// A new cache stands at generation 0. That the last keep still succeeds with 0 shows that neither
// an expiry nor a forget changes the generation.
TEST(Search_cache, AnAnswerEndsWithItsTimeWhenForgottenAndWhenCleared) {
  Search_cache cache;
  Clock::time_point now = Clock::now();
  ASSERT_TRUE(cache.keep("a", found("a"), now + seconds(10), 0));
  ASSERT_TRUE(cache.keep("b", found("b"), now + seconds(10), 0));
  EXPECT_NE(cache.find("a", now + seconds(9)), nullptr);
  // The end time itself is already too late: found at 9 seconds, gone at 10.
  EXPECT_EQ(cache.find("a", now + seconds(10)), nullptr);
  EXPECT_EQ(cache.size(), 1u);  // the ended one is dropped when looked up
  cache.forget("b");
  // Asked for the starting time, when b had not yet expired, so only the forget can explain the
  // miss.
  EXPECT_EQ(cache.find("b", now), nullptr);
  ASSERT_TRUE(cache.keep("c", found("c"), now + seconds(10), 0));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find("c", now), nullptr);
}

TEST(Search_cache, AnAnswerFoundBeforeAClearIsNotKept) {
  Search_cache cache;
  Clock::time_point later = Clock::now() + seconds(60);
  // Stands for the moment a login begins its search. The clear that follows makes this number out
  // of date, and the answer must then be turned away.
  std::uint64_t before = cache.generation();
  cache.clear();  // an assignment while the login searched
  EXPECT_FALSE(cache.keep("a", found("a"), later, before));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.keep("a", found("a"), later, cache.generation()));
}

TEST(Search_cache, TheKeyTellsNameAndAuthenticationStringApart) {
  // Both pairs join to "abc", so a key made by simply appending the two parts would give one user
  // another's answer.
  EXPECT_NE(Search_cache::key_of("ab", "c"), Search_cache::key_of("a", "bc"));
  EXPECT_NE(Search_cache::key_of("alice", ""),
            Search_cache::key_of("alice", "#dba=admin"));
  EXPECT_EQ(Search_cache::key_of("alice", "+ou=People"),
            Search_cache::key_of("alice", "+ou=People"));
}

TEST(Search_cache, ConcurrentLoginsKeepFindForgetAndClearWithinTheBound) {
  constexpr std::size_t capacity = 64;
  Search_cache cache(capacity);
  Clock::time_point later = Clock::now() + seconds(60);
  // The threads only raise this flag, and the test looks at it once they have all been joined.
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // 200 keys compete for 64 places, and the threads start only 7 keys apart, so they push
        // out and look up each other's entries.
        std::string key = std::to_string((t * 7 + i) % 200);
        // Of every 50 rounds one clears, one forgets and 48 look up, which makes 100 clears per
        // thread.
        switch (i % 50) {
          case 0:
            cache.clear();
            break;
          case 1:
            cache.forget(key);
            break;
          default:
            if (std::shared_ptr<const Kept_searches> kept =
                    cache.find(key, Clock::now())) {
              if (kept->dn != key) broken = true;  // another's answer
            } else {
              // The result is ignored on purpose: another thread may clear between reading the
              // generation and keeping, and a refusal is then correct.
              cache.keep(key, found(key), later, cache.generation());
            }
        }
        if (cache.size() > capacity) broken = true;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_FALSE(broken);
  EXPECT_LE(cache.size(), capacity);
}

}  // namespace
