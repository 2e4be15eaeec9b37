/* dirgate_login_bench: logins per second of dirgate in the stand-in host
 * against the same LDAP work done with libldap directly, as ratios that
 * hold still from one run to the next.
 *
 * Starts the test directory with 1000 generated users (each in the AD-style
 * group "generated" and the posixGroup "generated_posix"). The sides:
 *   persistent         libldap, one connection per thread kept open:
 *                      service bind, user search, user bind, group search;
 *   persistent+rebind  the same with a second service bind before the group
 *                      search (five operations);
 *   fresh+rebind       the five operations over a new connection per login,
 *                      the work of a private login;
 *   pooled SIMPLE      dirgate over its pool (init_pool_size the larger of
 *                      16 and the most threads, so that the pool holds a
 *                      connection per thread);
 *   private SIMPLE     dirgate with max_pool_size 0;
 *   AD-FOREST          dirgate, a private connection per login;
 *   pooled init 10, pooled init=T
 *                      dirgate's pool re-created before each run with its
 *                      default init_pool_size of 10, or with one connection
 *                      per thread: with more threads than ten, the first
 *                      grows during the run's warm-up phase.
 * For each thread count T (default 1, 4, 16, 64) each cell (a subject side
 * over a baseline) runs as paired rounds (paired_rounds.h): a discarded
 * warm-up round, then baseline and subject in turn, each subject run
 * bracketed by two baseline runs. A cell reports the median, quartiles and
 * range of its round ratios of logins/s, and for each side the logins/s
 * and latencies and the work per login of its measured phases (work_meter.h:
 * the directory's binds, searches and connections, slapd's and this
 * process's CPU time). The cells: pooled over persistent+rebind and over
 * persistent, private and AD-FOREST over fresh+rebind, and for T above 10
 * pooled init 10 over pooled init=T. The targets: pooled / persistent+rebind
 * at least 0.95 at T=1 and 1.25 from T=16 on, private / fresh+rebind at
 * least 0.95, init 10 / init=T at least 0.95, and at most 0.01 connections
 * opened per login on every pooled side. dirgate runs with log_status 2
 * (errors only): no line is written for an accepted login.
 *
 * With --set=cache the cells are instead those of the kept search answers
 * (dirgate_cache_ttl), pooled SIMPLE in both: "pooled cache 300" (the
 * cache on, every user logged in once before each run, so that the
 * measured logins are warm) over "pooled cache 0" (off), and over "raw
 * 3-op", libldap making the three operations of a pooled login (user
 * search and group search on a handle kept bound as the service account,
 * the user's bind on a second handle), two persistent handles per thread.
 * Targets: at least 2.5 at T=16 and 64 in both cells, and at most 0.01
 * connections opened per login. --set=latency runs the first of these
 * cells alone at T=1 with 100 users, dirgate reaching the directory
 * through a relay that holds every byte 5 ms each way (delay_relay.h): a
 * 10 ms round trip. The p50 and p99 of each side are the figures there.
 *
 * Every cell's two sides are also written as CSV rows (--csv, one header
 * row; plot_logins.py draws them).
 *
 * Options: --seconds=S  measured time per run (default 1, at most 10)
 *          --rounds=N   rounds per cell (default 7, 5 to 25)
 *          --threads=A,B,...  thread counts, 1 to 64 (default 1,4,16,64)
 *          --directory-cpus=K  slapd on the first K CPUs, the benchmark on
 *                       the others (default 0: no pinning)
 *          --set=standard|cache|latency  which cells (default
 *                       standard)
 *          --csv=FILE   where the rows go (default
 *                       bench-results/dirgate_logins.csv, its folder made
 *                       when missing)
 * Exit status 0 when every measured login was accepted, 1 otherwise, 2 when
 * the directory cannot be started here.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_split.h"
#include "delay_relay.h"
#include "host_logins.h"
#include "load_run.h"
#include "paired_rounds.h"
#include "raw_ldap_login.h"
#include "test_directory.h"
#include "work_meter.h"

using namespace dirgate_bench;

namespace {

constexpr int USERS = 1000;
constexpr int LATENCY_USERS = 100;
constexpr int CACHE_TTL = 300;
constexpr std::chrono::milliseconds LATENCY_DELAY{5}; /* each way */
constexpr int LOG_STATUS = 2;
constexpr int DEFAULT_INIT_POOL_SIZE = 10;
constexpr double CONNECTIONS_TARGET = 0.01;
constexpr const char *GROUP_FILTER =
    "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)(member="
    "{UD})))";

struct Options {
  double seconds = 1;
  int rounds = 7;
  std::vector<int> threads = {1, 4, 16, 64};
  int directory_cpus = 0;
  std::string csv = "bench-results/dirgate_logins.csv";
  std::string set = "standard";
};

bool parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value_of = [&](const char *prefix) -> const char * {
      std::size_t length = std::char_traits<char>::length(prefix);
      return arg.compare(0, length, prefix) == 0 ? arg.c_str() + length
                                                 : nullptr;
    };
    if (const char *v = value_of("--seconds=")) {
      options.seconds = std::atof(v);
      if (!(options.seconds > 0 && options.seconds <= 10)) return false;
    } else if (const char *r = value_of("--rounds=")) {
      options.rounds = std::atoi(r);
      if (options.rounds < 5 || options.rounds > 25) return false;
    } else if (const char *c = value_of("--directory-cpus=")) {
      options.directory_cpus = std::atoi(c);
      if (options.directory_cpus < 0 || options.directory_cpus > 256)
        return false;
    } else if (const char *s = value_of("--set=")) {
      options.set = s;
      if (options.set != "standard" && options.set != "cache" &&
          options.set != "latency")
        return false;
    } else if (const char *f = value_of("--csv=")) {
      options.csv = f;
      if (options.csv.empty()) return false;
    } else if (const char *list = value_of("--threads=")) {
      options.threads.clear();
      std::string text = list;
      std::size_t start = 0;
      while (start <= text.size() && options.threads.size() < 8) {
        std::size_t comma = text.find(',', start);
        int t = std::atoi(text.substr(start, comma - start).c_str());
        if (t < 1 || t > 64) return false;
        options.threads.push_back(t);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      return false;
    }
  }
  return !options.threads.empty();
}

std::string first_line(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

/* The machine and its load at the start, for the figures' record. */
void print_setting(const Options &options, const Load_settings &settings,
                   const Cpu_split *split) {
  char date[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", &local);
  utsname name{};
  uname(&name);
  std::string model;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; model.empty() && std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0)
      model = line.substr(line.find(':') + 2);
  std::printf("%s, %s %s, %ld CPUs (%s), load average %s\n", date, name.sysname,
              name.release, sysconf(_SC_NPROCESSORS_ONLN), model.c_str(),
              first_line("/proc/loadavg").c_str());
  std::printf("%d rounds per cell, %.2f s per run after %lld ms of warm-up",
              options.rounds, options.seconds,
              static_cast<long long>(settings.warm_up.count()));
  if (split != nullptr)
    std::printf("; slapd on CPUs %s, the benchmark on %s",
                cpu_list(split->directory).c_str(),
                cpu_list(split->rest).c_str());
  std::printf("\nrows to %s\n\n", options.csv.c_str());
}

struct Cell {
  int threads;
  std::string baseline, subject;
  double target; /* least median ratio, 0 when the cell has none */
  Pair_figures figures;
  std::string label() const { return subject + " / " + baseline; }
};

/* A pooled side should open no connection once its pool holds one per
 * thread. */
bool is_pooled(const std::string &side) { return side.rfind("pooled", 0) == 0; }

bool connections_met(const Side_figures &side) {
  return side.per_login(&Work::connections) <= CONNECTIONS_TARGET;
}

void print_side(const std::string &name, const Side_figures &side,
                bool counted) {
  Spread rate = side.per_second();
  std::printf(
      "    %-18s %6.0f logins/s (%.0f-%.0f)  p50 %6.0f us  p99 %6.0f us",
      name.c_str(), rate.median, rate.low, rate.high, side.p50_usec().median,
      side.p99_usec().median);
  if (side.failed() != 0)
    std::printf("  FAILED %lld", static_cast<long long>(side.failed()));
  std::printf("\n      per login:");
  if (counted) {
    std::printf(" %.2f binds, %.2f searches, %.3f connections",
                side.per_login(&Work::binds), side.per_login(&Work::searches),
                side.per_login(&Work::connections));
    if (is_pooled(name))
      std::printf(" (target %.2f: %s)", CONNECTIONS_TARGET,
                  connections_met(side) ? "met" : "missed");
    std::printf(";");
  }
  std::printf(" CPU %.0f us in slapd, %.0f us in the benchmark\n",
              side.per_login(&Work::directory_cpu_usec),
              side.per_login(&Work::client_cpu_usec));
}

void print_cell(const Cell &cell, const Work_meter &meter) {
  bool counted = meter.counts_operations();
  Spread ratio = cell.figures.ratio();
  std::printf("T=%-3d %s: median %.2f, quartiles %.2f-%.2f, range %.2f-%.2f",
              cell.threads, cell.label().c_str(), ratio.median, ratio.q1,
              ratio.q3, ratio.low, ratio.high);
  if (cell.target > 0)
    std::printf("  (target %.2f: %s)", cell.target,
                ratio.median >= cell.target ? "met" : "missed");
  std::printf("\n    rounds");
  for (double r : cell.figures.ratios) std::printf(" %.2f", r);
  std::printf("\n");
  print_side(cell.baseline, cell.figures.baseline, counted);
  print_side(cell.subject, cell.figures.subject, counted);
  std::fflush(stdout);
}

template <typename T, typename Key>
std::vector<Key> first_seen(const std::vector<T> &items,
                            Key (*key)(const T &)) {
  std::vector<Key> keys;
  for (const T &item : items)
    if (std::find(keys.begin(), keys.end(), key(item)) == keys.end())
      keys.push_back(key(item));
  return keys;
}

int threads_of(const Cell &cell) { return cell.threads; }
std::string label_of(const Cell &cell) { return cell.label(); }

/* One row per thread count, one column per cell label, in first-seen
 * order: "median [q1-q3] (low-high)". */
void print_ratios(const std::vector<Cell> &cells) {
  std::vector<std::string> labels = first_seen(cells, label_of);
  std::vector<int> threads = first_seen(cells, threads_of);
  std::printf(
      "\nratio of logins/s: median [quartiles] (range) over the rounds\n| T |");
  for (const std::string &label : labels) std::printf(" %s |", label.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < labels.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (int t : threads) {
    std::printf("| %d |", t);
    for (const std::string &label : labels) {
      auto found = std::find_if(cells.begin(), cells.end(), [&](const Cell &c) {
        return c.threads == t && c.label() == label;
      });
      if (found == cells.end()) {
        std::printf(" |");
        continue;
      }
      Spread ratio = found->figures.ratio();
      std::printf(" %.2f [%.2f-%.2f] (%.2f-%.2f) |", ratio.median, ratio.q1,
                  ratio.q3, ratio.low, ratio.high);
    }
    std::printf("\n");
  }
}

/* The directory's operations per login of each side at each T: binds +
 * searches + connections, over all the cells the side ran in. */
void print_operations(const std::vector<Cell> &cells) {
  struct Seen {
    std::string side;
    int threads;
    Work work;
    std::int64_t logins = 0;
  };
  std::vector<Seen> seen;
  std::vector<std::string> sides;
  auto add = [&](const std::string &side, int t, const Side_figures &f) {
    if (std::find(sides.begin(), sides.end(), side) == sides.end())
      sides.push_back(side);
    auto found = std::find_if(seen.begin(), seen.end(), [&](const Seen &s) {
      return s.side == side && s.threads == t;
    });
    if (found == seen.end())
      found = seen.insert(seen.end(), Seen{side, t, Work{}, 0});
    found->work += f.work;
    found->logins += f.logins;
  };
  for (const Cell &cell : cells) {
    add(cell.baseline, cell.threads, cell.figures.baseline);
    add(cell.subject, cell.threads, cell.figures.subject);
  }
  std::vector<int> threads = first_seen(cells, threads_of);
  std::printf(
      "\ndirectory operations per login: binds + searches + connections "
      "opened\n| side |");
  for (int t : threads) std::printf(" T=%d |", t);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < threads.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const std::string &side : sides) {
    std::printf("| %s |", side.c_str());
    for (int t : threads) {
      auto found = std::find_if(seen.begin(), seen.end(), [&](const Seen &s) {
        return s.side == side && s.threads == t;
      });
      if (found == seen.end() || found->logins == 0) {
        std::printf(" |");
        continue;
      }
      double n = static_cast<double>(found->logins);
      std::printf(" %.2f + %.2f + %.3f |", found->work.binds / n,
                  found->work.searches / n, found->work.connections / n);
    }
    std::printf("\n");
  }
}

/* Every target, met or missed. Returns the number missed. */
int print_targets(const std::vector<Cell> &cells, bool counted) {
  int missed = 0;
  std::printf("\ntargets\n");
  for (const Cell &cell : cells) {
    if (cell.target > 0) {
      double median = cell.figures.ratio().median;
      bool met = median >= cell.target;
      missed += met ? 0 : 1;
      std::printf("  T=%-3d %s >= %.2f: %.2f, %s\n", cell.threads,
                  cell.label().c_str(), cell.target, median,
                  met ? "met" : "MISSED");
    }
    if (!counted) continue;
    for (const auto *side : {&cell.figures.baseline, &cell.figures.subject}) {
      const std::string &name =
          side == &cell.figures.baseline ? cell.baseline : cell.subject;
      if (!is_pooled(name)) continue;
      bool met = connections_met(*side);
      missed += met ? 0 : 1;
      std::printf(
          "  T=%-3d %s (%s cell) connections per login <= %.2f: "
          "%.3f, %s\n",
          cell.threads, name.c_str(), cell.label().c_str(), CONNECTIONS_TARGET,
          side->per_login(&Work::connections), met ? "met" : "MISSED");
    }
  }
  return missed;
}

/* The CSV file: a header row, then a row per side of every cell, written
 * as the cell ends so that an interrupted run keeps what it measured. */
class Csv_rows {
 public:
  explicit Csv_rows(const std::string &path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    out_.open(path, std::ios::trunc);
    out_ << "cell,threads,side,role,runs,logins_per_s_median,logins_per_s_min,"
            "logins_per_s_max,ratio_median,ratio_q1,ratio_q3,ratio_min,"
            "ratio_max,ratio_target,ratio_target_met,binds_per_login,"
            "searches_per_login,connections_per_login,connections_target_met,"
            "slapd_cpu_us_per_login,client_cpu_us_per_login,p50_us,p99_us,"
            "failed\n";
    out_.flush();
  }
  bool ok() const { return static_cast<bool>(out_); }

  void add(const Cell &cell, bool counted) {
    row(cell, cell.baseline, "baseline", cell.figures.baseline, counted);
    row(cell, cell.subject, "subject", cell.figures.subject, counted);
    out_.flush();
  }

 private:
  static std::string number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
  }
  static std::string quoted(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }

  void row(const Cell &cell, const std::string &name, const char *role,
           const Side_figures &side, bool counted) {
    Spread rate = side.per_second();
    Spread ratio = cell.figures.ratio();
    std::vector<std::string> fields = {
        quoted(cell.label()),
        std::to_string(cell.threads),
        quoted(name),
        role,
        std::to_string(side.runs.size()),
        number(rate.median, 1),
        number(rate.low, 1),
        number(rate.high, 1),
        number(ratio.median, 3),
        number(ratio.q1, 3),
        number(ratio.q3, 3),
        number(ratio.low, 3),
        number(ratio.high, 3),
        cell.target > 0 ? number(cell.target, 2) : "",
        cell.target > 0 ? (ratio.median >= cell.target ? "yes" : "no") : "",
        counted ? number(side.per_login(&Work::binds), 3) : "",
        counted ? number(side.per_login(&Work::searches), 3) : "",
        counted ? number(side.per_login(&Work::connections), 4) : "",
        counted && is_pooled(name) ? (connections_met(side) ? "yes" : "no")
                                   : "",
        number(side.per_login(&Work::directory_cpu_usec), 1),
        number(side.per_login(&Work::client_cpu_usec), 1),
        number(side.p50_usec().median, 0),
        number(side.p99_usec().median, 0),
        std::to_string(side.failed()),
    };
    for (std::size_t i = 0; i < fields.size(); ++i)
      out_ << (i == 0 ? "" : ",") << fields[i];
    out_ << "\n";
  }

  std::ofstream out_;
};

/* The target of pooled / persistent+rebind at T threads, 0 for none. */
double pooled_target(int threads) {
  if (threads == 1) return 0.95;
  if (threads >= 16) return 1.25;
  return 0;
}

/* The target of the cache's cells at T threads, 0 for none. */
double cache_target(int threads) { return threads >= 16 ? 2.5 : 0; }

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds=S (0..10]] [--rounds=N (5..25)] "
                 "[--threads=1,4,16,64] [--directory-cpus=K] "
                 "[--set=standard|cache|latency] [--csv=FILE]\n",
                 argv[0]);
    return 64;
  }
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) {
    std::printf("SKIPPED: %s\n", missing.c_str());
    return 2;
  }
  Csv_rows csv(options.csv);
  if (!csv.ok()) {
    std::fprintf(stderr, "cannot write %s\n", options.csv.c_str());
    return 64;
  }
  auto bench_start = std::chrono::steady_clock::now();

  const bool latency = options.set == "latency";
  const int users = latency ? LATENCY_USERS : USERS;
  if (latency) options.threads = {1};
  Load_settings settings;
  settings.users = users;
  settings.warm_up = std::chrono::milliseconds(100);
  settings.measure =
      std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));

  std::unique_ptr<Cpu_split> split;
  std::string error;
  if (options.directory_cpus > 0) {
    split = std::make_unique<Cpu_split>();
    if (!split_cpus(options.directory_cpus, *split)) {
      std::fprintf(stderr, "cannot keep %d CPUs for the directory here\n",
                   options.directory_cpus);
      return 64;
    }
    if (pin_calling_thread(split->directory, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  print_setting(options, settings, split.get());

  Test_directory_options directory_options;
  directory_options.name = "dirgate_login_bench";
  directory_options.generated_users = users;
  // slapd's own logging off while measuring.
  directory_options.debug_level = "0";
  Test_directory directory(directory_options);
  auto setup_start = std::chrono::steady_clock::now();
  if (!directory.start()) {
    std::fprintf(stderr, "test directory: %s\n", directory.error().c_str());
    return 2;
  }
  if (enable_monitor(directory, &error)) {
    std::fprintf(stderr, "test directory: %s\n", error.c_str());
    if (!directory.running()) return 2;
  }
  // slapd and the tools it needed were started from this thread and keep
  // its CPUs; everything from here on runs on the others.
  if (split && pin_calling_thread(split->rest, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  Directory_coordinates where;
  where.host = directory.host();
  where.port = directory.port();
  where.base_dn = Test_directory::base_dn();
  where.root_dn = Test_directory::root_dn();
  where.root_password = directory.root_password();
  where.group_filter = GROUP_FILTER;

  // With --set=latency dirgate (alone) reaches the directory through the
  // delay; the meter reads the directory's counters directly.
  std::unique_ptr<Delay_relay> relay;
  Directory_coordinates dirgate_where = where;
  if (latency) {
    relay = std::make_unique<Delay_relay>(directory.port(), LATENCY_DELAY);
    if (relay->port() == 0) {
      std::fprintf(stderr, "cannot start the delay relay\n");
      return 1;
    }
    dirgate_where.port = relay->port();
    std::printf(
        "dirgate reaches it through a relay on port %d, %lld ms each "
        "way\n",
        relay->port(), static_cast<long long>(LATENCY_DELAY.count()));
  }

  Work_meter meter(where, directory.pid());
  bool counted = meter.counts_operations();
  std::printf("directory %s with %d generated users ready in %.1f s%s\n\n",
              directory.url().c_str(), users,
              std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            setup_start)
                  .count(),
              counted ? "" : " (operation counts unavailable)");

  // Passwords are made once: building them is not part of a login.
  std::vector<std::string> uids(users + 1), passwords(users + 1);
  for (int i = 1; i <= users; ++i) {
    uids[i] = Test_directory::generated_uid(i);
    passwords[i] = Test_directory::generated_password(i);
  }

  std::vector<Cell> cells;
  Raw_ldap_login raw(where);
  std::vector<std::string> error_lines;
  try {
    int most_threads =
        *std::max_element(options.threads.begin(), options.threads.end());
    int pool_size = std::max(16, most_threads);
    Dirgate_logins dirgate(dirgate_where, users, LOG_STATUS, pool_size);
    auto through_host = [&](const std::string &name) {
      return Load_side{name, [&](int, int user) {
                         return dirgate.login(uids[user], passwords[user]);
                       }};
    };
    auto measure = [&](int t, const Load_side &baseline,
                       const Load_side &subject, double target) {
      settings.threads = t;
      cells.push_back(
          Cell{t, baseline.name, subject.name, target,
               run_pair(settings, options.rounds, baseline, subject, meter)});
      print_cell(cells.back(), meter);
      csv.add(cells.back(), counted);
    };

    if (options.set != "standard") {
      dirgate.set_mode(Login_mode::POOLED_SIMPLE);
      Load_side cache_off = through_host("pooled cache 0");
      cache_off.prepare = [&dirgate] { dirgate.set_cache_ttl(0); };
      Load_side cache_on = through_host("pooled cache 300");
      cache_on.prepare = [&] {
        dirgate.set_cache_ttl(CACHE_TTL);
        // Every user once (the assignment emptied the cache): the run's
        // logins are warm.
        for (int user = 1; user <= users; ++user)
          dirgate.login(uids[user], passwords[user]);
      };
      for (int t : options.threads) {
        measure(t, cache_off, cache_on, latency ? 0 : cache_target(t));
        if (latency) continue;
        std::vector<std::unique_ptr<Raw_ldap_handle>> searches, binds;
        for (int i = 0; i < t; ++i) {
          searches.push_back(std::make_unique<Raw_ldap_handle>(where));
          raw.bind_service(searches.back()->get());
          binds.push_back(std::make_unique<Raw_ldap_handle>(where));
        }
        Load_side three{"raw 3-op", [&](int thread, int user) {
                          return raw.login_split(searches[thread]->get(),
                                                 binds[thread]->get(),
                                                 uids[user], passwords[user]);
                        }};
        measure(t, three, cache_on, cache_target(t));
      }
    }
    for (int t :
         options.set == "standard" ? options.threads : std::vector<int>{}) {
      std::vector<std::unique_ptr<Raw_ldap_handle>> handles;
      for (int i = 0; i < t; ++i)
        handles.push_back(std::make_unique<Raw_ldap_handle>(where));
      Load_side persistent{"persistent", [&](int thread, int user) {
                             return raw.login(handles[thread]->get(),
                                              uids[user], passwords[user]);
                           }};
      Load_side persistent_rebind{
          "persistent+rebind", [&](int thread, int user) {
            return raw.login(handles[thread]->get(), uids[user],
                             passwords[user], true);
          }};
      Load_side fresh_rebind{"fresh+rebind", [&](int, int user) {
                               return raw.login_fresh(uids[user],
                                                      passwords[user], true);
                             }};
      dirgate.set_mode(Login_mode::POOLED_SIMPLE);
      Load_side pooled = through_host(mode_name(Login_mode::POOLED_SIMPLE));
      measure(t, persistent_rebind, pooled, pooled_target(t));
      measure(t, persistent, pooled, 0);
      dirgate.set_mode(Login_mode::PRIVATE_SIMPLE);
      measure(t, fresh_rebind,
              through_host(mode_name(Login_mode::PRIVATE_SIMPLE)), 0.95);
      dirgate.set_mode(Login_mode::AD_FOREST);
      measure(t, fresh_rebind, through_host(mode_name(Login_mode::AD_FOREST)),
              0);
      // More threads than the default pool size: the pool is re-created
      // before every run, at its default size or at one connection per
      // thread, and the default one must grow to the threads' need in the
      // run's warm-up phase and keep what it opened.
      if (t > DEFAULT_INIT_POOL_SIZE) {
        dirgate.set_mode(Login_mode::POOLED_SIMPLE);
        Load_side sized = through_host("pooled init=T");
        sized.prepare = [&dirgate, t] { dirgate.set_init_pool_size(t); };
        Load_side by_default = through_host("pooled init 10");
        by_default.prepare = [&dirgate] {
          dirgate.set_init_pool_size(DEFAULT_INIT_POOL_SIZE);
        };
        measure(t, sized, by_default, 0.95);
        dirgate.set_init_pool_size(pool_size);
      }
    }
    error_lines = dirgate.error_log_texts();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return 1;
  }

  print_ratios(cells);
  if (counted) print_operations(cells);
  int missed = print_targets(cells, counted);
  long long failed = 0;
  for (const Cell &cell : cells)
    failed += cell.figures.baseline.failed() + cell.figures.subject.failed();
  std::printf("%d targets missed\n", missed);
  std::printf("\nfailed logins: %lld; error-log lines: %zu\n", failed,
              error_lines.size());
  for (std::size_t i = 0; i < error_lines.size() && i < 5; ++i)
    std::printf("  %s\n", error_lines[i].c_str());
  std::printf("%.1f minutes; load average at the end %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            bench_start)
                      .count() /
                  60,
              first_line("/proc/loadavg").c_str());
  return failed == 0 ? 0 : 1;
}
