/*
 * Drives a login function from several threads and reduces their timings to one set of figures.
 * Workers start first and spin until the caller has fixed the phase times, then each warms up and
 * measures on its own clock readings. Each worker writes only its own tally, which the caller
 * merges after joining, so the tallies need no lock.
 */
#include "load_run.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace dirgate_bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Thread_tally {
  std::vector<std::uint32_t> latencies_usec;
  std::int64_t failed = 0;
  std::int64_t warm_logins = 0;
  Clock::time_point finished;
};

// Reorders `values`. The rank is truncated: 0.99 over 200 values gives 197.01, so index 197 in
// sorted order.
double percentile(std::vector<std::uint32_t> &values, double fraction) {
  if (values.empty()) return 0;
  auto at = static_cast<std::ptrdiff_t>(fraction * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

}  // namespace

Load_figures run_load(const Load_settings &settings, const Login_fn &login) {
  const int threads = std::max(1, settings.threads);
  std::vector<Thread_tally> tallies(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Plain variables: they are written before the release store to `go` and read after the acquire
  // load that sees it.
  Clock::time_point measure_start, measure_end;

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Thread_tally &tally = tallies[t];
      tally.latencies_usec.reserve(1 << 16);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      // With 4 threads and 1000 users, thread 1 logs in as 6, 10, 14 and so on up to 998, then 2.
      // `users` must be at least 1, being the divisor.
      int user = t % settings.users;
      auto next_user = [&] {
        user = (user + threads) % settings.users;
        return user + 1;
      };
      // Warm-up: fills the pool and the directory's caches; not measured.
      Clock::time_point warm_end = measure_start;
      for (std::int64_t i = 0;
           i < settings.max_logins_per_thread && Clock::now() < warm_end; ++i) {
        login(t, next_user());
        ++tally.warm_logins;
      }
      // The cap starts afresh here, so a thread may make up to twice max_logins_per_thread logins
      // over both phases.
      for (std::int64_t i = 0; i < settings.max_logins_per_thread; ++i) {
        Clock::time_point before = Clock::now();
        // Only the start is checked: a login begun before the end counts in full even when it
        // finishes later.
        if (before >= measure_end) break;
        bool accepted = login(t, next_user());
        Clock::time_point after = Clock::now();
        if (!accepted) ++tally.failed;
        tally.latencies_usec.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(after -
                                                                  before)
                .count()));
      }
      tally.finished = Clock::now();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Taken once every worker is ready, so that starting threads does not eat into the warm-up.
  measure_start = Clock::now() + settings.warm_up;
  measure_end = measure_start + settings.measure;
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_until(measure_start);
  if (settings.at_measure_start) settings.at_measure_start();
  std::this_thread::sleep_until(measure_end);
  if (settings.at_measure_end) settings.at_measure_end();
  for (std::thread &worker : workers) worker.join();

  Load_figures figures;
  std::vector<std::uint32_t> all;
  Clock::time_point last = measure_start;
  for (Thread_tally &tally : tallies) {
    figures.logins += static_cast<std::int64_t>(tally.latencies_usec.size());
    figures.failed += tally.failed;
    figures.all_logins += tally.warm_logins;
    all.insert(all.end(), tally.latencies_usec.begin(),
               tally.latencies_usec.end());
    // The time runs to the last worker's finish, matching the logins counted: a 2 s phase whose
    // last login ends 30 ms late is divided by 2.03 s.
    last = std::max(last, tally.finished);
  }
  figures.all_logins += figures.logins;
  figures.seconds = std::chrono::duration<double>(last - measure_start).count();
  if (figures.seconds > 0)
    figures.per_second = figures.logins / figures.seconds;
  figures.p50_usec = percentile(all, 0.50);
  figures.p99_usec = percentile(all, 0.99);
  if (!all.empty())
    figures.max_usec = *std::max_element(all.begin(), all.end());
  return figures;
}

}  // namespace dirgate_bench
