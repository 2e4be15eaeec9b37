/* Load_run: T threads that each call a login function over and over for a
 * bounded time, and the figures of that run (logins per second, latency
 * percentiles, failures).
 *
 * A run has a short warm-up (not measured) and a measured phase; both are
 * bounded in time, and each thread also stops after `max_logins_per_thread`
 * so that a pathologically fast function cannot run away with memory. The
 * login function is called from the worker threads at once; it receives the
 * thread's index (0..T-1) and a 1-based user number and says whether the
 * login was accepted.
 *
 * The calling thread waits while the workers log in; at the start and at
 * the end of the measured phase it runs the settings' optional hooks (the
 * benchmark reads the directory's counters there), so that what they
 * measure covers the measured phase alone.
 */
#ifndef BENCH_DIRGATE_LOAD_RUN_H
#define BENCH_DIRGATE_LOAD_RUN_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace dirgate_bench {

using Login_fn = std::function<bool(int thread, int user)>;

struct Load_settings {
  int threads = 1;
  int users = 1000; /* user numbers cycle through 1..users */
  std::chrono::milliseconds warm_up{300};
  std::chrono::milliseconds measure{2000};
  std::int64_t max_logins_per_thread = 2000000;
  std::function<void()> at_measure_start, at_measure_end;
};

struct Load_figures {
  std::int64_t logins = 0;     /* measured logins */
  std::int64_t all_logins = 0; /* logins of the warm-up and measured phases */
  std::int64_t failed = 0;     /* measured logins that were not accepted */
  double seconds = 0;          /* measured wall time */
  double per_second = 0;       /* logins / seconds */
  double p50_usec = 0, p99_usec = 0, max_usec = 0;
};

/* Runs `login` on `settings.threads` threads and returns the figures of the
 * measured phase. Each thread walks its own stride of user numbers, so that
 * threads do not log in as the same user at the same moment. */
Load_figures run_load(const Load_settings &settings, const Login_fn &login);

}  // namespace dirgate_bench

#endif
