/* Paired rounds: the ratio of two login loads (a subject against its
 * baseline) measured so that a drift of the machine touches both sides.
 *
 * A pair runs the two sides in turn on the same directory, each run bounded
 * in time and count (Load_settings):
 *   warm-up   baseline, subject                 (not counted)
 *   rounds    B0 S0 B1 S1 ... B(n-1) S(n-1) Bn
 * Round i's ratio is S_i / ((B_i + B_i+1) / 2) in logins per second: every
 * subject run is bracketed by the baseline runs just before and after it,
 * so a load that rises or falls steadily through the pair cancels out of
 * each ratio instead of biasing all of them one way. The pair reports the
 * median of the round ratios and their range.
 *
 * The directory's counters and the CPU times are read at the start and at
 * the end of each run's measured phase, so a side's work per login leaves
 * out what its runs' warm-up phases did (a pool growing to the threads'
 * need, for one).
 */
#ifndef BENCH_DIRGATE_PAIRED_ROUNDS_H
#define BENCH_DIRGATE_PAIRED_ROUNDS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "load_run.h"
#include "work_meter.h"

namespace dirgate_bench {

struct Load_side {
  Load_side(std::string side_name, Login_fn side_login)
      : name(std::move(side_name)), login(std::move(side_login)) {}
  std::string name;
  Login_fn login;
  /* Run before each of the side's runs when set, outside the measured
   * phase (the benchmark re-creates the pool with a given size there). */
  std::function<void()> prepare;
};

/* Median, quartiles and range of a set of values (all zero when it is
 * empty). Quantiles interpolate between neighbouring sorted values. */
struct Spread {
  double median = 0, q1 = 0, q3 = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> values);

struct Side_figures {
  std::vector<Load_figures> runs; /* the counted runs, in order */
  Work work;                      /* the cost of its measured phases */
  std::int64_t logins = 0;        /* the logins of its measured phases */
  Spread per_second() const;
  Spread p50_usec() const;
  Spread p99_usec() const;
  std::int64_t failed() const;
  /* One kind of work / logins, 0 without logins. */
  double per_login(std::int64_t Work::*kind) const;
};

struct Pair_figures {
  Side_figures baseline, subject;
  std::vector<double> ratios; /* one per round */
  Spread ratio() const { return spread_of(ratios); }
};

/* Runs `rounds` rounds (at least one) of `subject` against `baseline` as
 * above, reading `meter` around each run. */
Pair_figures run_pair(const Load_settings &settings, int rounds,
                      const Load_side &baseline, const Load_side &subject,
                      Work_meter &meter);

}  // namespace dirgate_bench

#endif
