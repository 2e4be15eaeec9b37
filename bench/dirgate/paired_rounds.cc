#include "paired_rounds.h"

#include <algorithm>

namespace dirgate_bench {

namespace {

Spread spread_over(const std::vector<Load_figures> &runs,
                   double Load_figures::*figure) {
  std::vector<double> values;
  for (const Load_figures &run : runs) values.push_back(run.*figure);
  return spread_of(std::move(values));
}

/* One run of `side`, added to `into` when `keep`. */
Load_figures run_side(const Load_settings &settings, const Load_side &side,
                      Work_meter &meter, Side_figures &into, bool keep) {
  if (side.prepare) side.prepare();
  Work start, end;
  Load_settings run = settings;
  run.at_measure_start = [&] { start = meter.read(); };
  run.at_measure_end = [&] { end = meter.read(); };
  Load_figures figures = run_load(run, side.login);
  if (!keep) return figures;
  into.work += end - start;
  into.logins += figures.logins;
  into.runs.push_back(figures);
  return figures;
}

}  // namespace

Spread spread_of(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  auto quantile = [&](double fraction) {
    // For the sorted values 1, 2, 3, 4 the first quartile sits at 0.25 * 3 = 0.75, giving 1 * 0.25
    // + 2 * 0.75 = 1.75. The early return for an empty set keeps size() - 1 from wrapping.
    double at = fraction * static_cast<double>(values.size() - 1);
    auto below = static_cast<std::size_t>(at);
    // A single value, or a position on the last one, has no upper neighbour to read.
    if (below + 1 >= values.size()) return values.back();
    double weight = at - static_cast<double>(below);
    return values[below] * (1 - weight) + values[below + 1] * weight;
  };
  spread.median = quantile(0.5);
  spread.q1 = quantile(0.25);
  spread.q3 = quantile(0.75);
  spread.low = values.front();
  spread.high = values.back();
  return spread;
}

Spread Side_figures::per_second() const {
  return spread_over(runs, &Load_figures::per_second);
}
Spread Side_figures::p50_usec() const {
  return spread_over(runs, &Load_figures::p50_usec);
}
Spread Side_figures::p99_usec() const {
  return spread_over(runs, &Load_figures::p99_usec);
}

std::int64_t Side_figures::failed() const {
  std::int64_t failed = 0;
  for (const Load_figures &run : runs) failed += run.failed;
  return failed;
}

double Side_figures::per_login(std::int64_t Work::*kind) const {
  return logins > 0 ? static_cast<double>(work.*kind) / logins : 0.0;
}

Pair_figures run_pair(const Load_settings &settings, int rounds,
                      const Load_side &baseline, const Load_side &subject,
                      Work_meter &meter) {
  Pair_figures pair;
  // The warm-up round lets a mode change settle (a pool filled, the
  // directory's caches and connection slots in use) before anything counts.
  run_side(settings, baseline, meter, pair.baseline, false);
  run_side(settings, subject, meter, pair.subject, false);

  rounds = std::max(1, rounds);
  double before =
      run_side(settings, baseline, meter, pair.baseline, true).per_second;
  for (int i = 0; i < rounds; ++i) {
    double measured =
        run_side(settings, subject, meter, pair.subject, true).per_second;
    double after =
        run_side(settings, baseline, meter, pair.baseline, true).per_second;
    double bracket = (before + after) / 2;
    // Baselines of 100 and 120 around a subject run of 121 give 121 / 110 = 1.1. A bracket of zero
    // yields 0.0, so ratios still gets one entry per round.
    pair.ratios.push_back(bracket > 0 ? measured / bracket : 0.0);
    // The closing baseline also opens the next round, so n rounds take n + 1 baseline runs.
    before = after;
  }
  return pair;
}

}  // namespace dirgate_bench
