// Readers drawing from a dictionary while another thread drops and reloads
// it. Built and run under ThreadSanitizer too: a term used after its
// dictionary was freed, or a data race on the registry, fails there.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/dictionary_token.h"
#include "engine/dictionary/registry.h"
#include "fake_lock_service.h"
#include "temp_dir.h"

namespace {

using quarn::Rwlock_guard;
using veilix::dictionary_registry;
using veilix::Dictionary_token;

// Long terms live on the heap, so a freed one is a real use after free.
std::string term(const char *file, int i) {
  return std::string("term of file ") + file + " number " + std::to_string(i);
}

TEST(DictionaryConcurrency, DrawsDuringDropAndReloadSeeOnlyLiveTerms) {
  constexpr int k_readers = 8;
  constexpr int k_draws_per_reader = 3000;
  constexpr int k_max_reloads = 20000;

  Temp_dir dir;
  std::set<std::string> valid;
  std::string a, b;
  for (int i = 0; i < 50; ++i) {
    a += term("A", i) + "\n";
    b += term("B", i) + "\r\n";
    valid.insert(term("A", i));
    valid.insert(term("B", i));
  }
  const std::string path_a = dir.write("a.txt", a);
  const std::string path_b = dir.write("b.txt", b);
  ASSERT_FALSE(dictionary_registry.load_dictionary(path_a, "busy"));
  ASSERT_FALSE(dictionary_registry.load_dictionary(
      dir.write("block.txt", term("A", 7) + "\n" + term("B", 7) + "\n"),
      "busy-block"));

  std::atomic<int> readers_done{0};
  std::atomic<long> drawn{0}, failed{0}, invalid{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < k_readers; ++r) {
    threads.emplace_back([&, r] {
      veilix::Random_engine engine(0x9e3779b97f4a7c15ULL * (r + 1),
                                   0xd1b54a32d192ed03ULL + r);
      Dictionary_token plain("busy");
      Dictionary_token blocklist("busy", "busy-block");
      const std::string listed = term(r % 2 ? "A" : "B", 7);
      for (int i = 0; i < k_draws_per_reader; ++i) {
        std::string output;
        veilix::Token_context<std::string> context;
        context.output = &output;
        context.input = &listed;
        (i % 3 == 0 ? blocklist : plain).generate(engine, context);
        if (context.failed) {
          ++failed;
          if (!output.empty()) ++invalid;
        } else {
          ++drawn;
          if (!valid.count(output)) ++invalid;
        }
      }
      ++readers_done;
    });
  }
  // The writer swaps the dictionary between two files for as long as the
  // readers run, bounded in count.
  long reloads = 0;
  for (int i = 0; i < k_max_reloads && readers_done < k_readers; ++i) {
    {
      quarn::Rwlock_guard guard(dictionary_registry.lock,
                                quarn::Rwlock_guard::WRITE);
      dictionary_registry.dictionaries.erase("busy");
    }
    EXPECT_FALSE(
        dictionary_registry.load_dictionary(i % 2 ? path_a : path_b, "busy"));
    ++reloads;
  }
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(invalid, 0);
  EXPECT_EQ(drawn + failed, long{k_readers} * k_draws_per_reader);
  EXPECT_GT(reloads, 0);
  EXPECT_FALSE(dictionary_registry.lock.is_held());
  EXPECT_EQ(fake_lock_counts.open_holds(), 0);

  quarn::Rwlock_guard guard(dictionary_registry.lock,
                            quarn::Rwlock_guard::WRITE);
  dictionary_registry.dictionaries.erase("busy");
  dictionary_registry.dictionaries.erase("busy-block");
}

TEST(DictionaryConcurrency, RacingLoadsOfOneNameRegisterExactlyOne) {
  constexpr int k_loaders = 8;
  Temp_dir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < k_loaders; ++i)
    paths.push_back(dir.write("f" + std::to_string(i),
                              "only from " + std::to_string(i) + "\n"));
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_loaders; ++i)
      threads.emplace_back([&, i] {
        if (!dictionary_registry.load_dictionary(paths[i], "race")) ++successes;
      });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(successes, 1) << "round " << round;
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::WRITE);
    EXPECT_EQ(dictionary_registry.dictionaries.erase("race"), 1u);
  }
}

}  // namespace

namespace {

TEST(DictionaryConcurrency, AWriterExcludesReadersOfEveryThread) {
  // Each reader thread reads through its own slot of the lock; a writer
  // must still find none of them inside, and they must never see it inside.
  constexpr int k_readers = 12;  // more than one reader per slot is fine too
  constexpr int k_rounds = 20000;
  quarn::Instrumented_rwlock lock(0);
  std::atomic<int> readers_inside{0};
  std::atomic<bool> writer_inside{false};
  std::atomic<long> violations{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < k_readers; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < k_rounds; ++i) {
        quarn::Rwlock_guard guard(lock, quarn::Rwlock_guard::READ);
        ++readers_inside;
        if (writer_inside) ++violations;
        --readers_inside;
      }
    });
  }
  for (int i = 0; i < k_rounds / 10; ++i) {
    quarn::Rwlock_guard guard(lock, quarn::Rwlock_guard::WRITE);
    writer_inside = true;
    if (readers_inside != 0) ++violations;
    EXPECT_TRUE(lock.held_exclusively());
    writer_inside = false;
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_FALSE(lock.is_held());
}

}  // namespace
