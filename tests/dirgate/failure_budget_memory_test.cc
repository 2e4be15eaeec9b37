// The failure budget's memory at its bound: 200,000 distinct names with a
// wrong password each from one host keep 100,000 names, and the heap they
// hold stays within what the manual states for the bound (48 MiB with login
// names of up to 64 bytes; about 26 MiB were measured for names of up to 15
// bytes, 34 MiB for 64-byte names). The heap is counted by this program's own
// operator new and delete, each block at its usable size plus the allocator's
// 16 bytes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "failure_budget.h"

using namespace dirgate;

// The thread sanitizer's runtime defines operator new itself and cannot
// share it: under it the heap is not counted and the test is skipped.
#if defined(__SANITIZE_THREAD__)
#define COUNTS_HEAP 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COUNTS_HEAP 0
#endif
#endif
#ifndef COUNTS_HEAP
#define COUNTS_HEAP 1
#endif

namespace {

std::atomic<long long> g_live_bytes{0};

[[maybe_unused]] long long block_size(void *p) {
  return static_cast<long long>(malloc_usable_size(p)) + 16;
}

}  // namespace

#if COUNTS_HEAP
// Not inlined, so that the compiler does not see a new matched with free.
__attribute__((noinline)) void *operator new(std::size_t size) {
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes += block_size(p);
  return p;
}
__attribute__((noinline)) void operator delete(void *p) noexcept {
  if (p == nullptr) return;
  g_live_bytes -= block_size(p);
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
#endif

namespace {

constexpr long long BOUND_BYTES = 48ll << 20;

/* The heap the budget holds after 200,000 names of `name_size` bytes. */
long long bytes_held_at_the_bound(std::size_t name_size) {
  long long before = g_live_bytes.load();
  long long held = 0;
  {
    Failure_budget budget;
    budget.configure(3, std::chrono::seconds(300));
    auto now = Failure_budget::Clock::now();
    for (int i = 0; i < 200000; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, name_size - name.size(), 'u');
      Failure_budget::Attempt attempt = budget.begin(name, "evil", now);
      if (!attempt.refusal()) attempt.failed("guess", now);
    }
    EXPECT_EQ(budget.tracked_names(), Failure_budget::MAX_NAMES);
    held = g_live_bytes.load() - before;
  }
  EXPECT_EQ(g_live_bytes.load(), before) << "the budget freed what it held";
  return held;
}

TEST(Failure_budget_memory, AtItsBoundOfNamesTheBudgetHoldsWhatTheManualSays) {
  if (!COUNTS_HEAP)
    GTEST_SKIP() << "the thread sanitizer's runtime keeps operator new";
  for (std::size_t name_size : {8u, 15u, 32u, 64u}) {
    long long held = bytes_held_at_the_bound(name_size);
    std::printf("[ measured ] names of %zu bytes: %.1f MiB for %zu names\n",
                name_size, static_cast<double>(held) / (1 << 20),
                Failure_budget::MAX_NAMES);
    EXPECT_LE(held, BOUND_BYTES) << name_size;
  }
}

}  // namespace
