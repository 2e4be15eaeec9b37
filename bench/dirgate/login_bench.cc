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
 *   pooled SIMPLE      dirgate over its pool (init_pool_size 16, so the pool
 *                      holds a connection per thread);
 *   private SIMPLE     dirgate with max_pool_size 0;
 *   AD-FOREST          dirgate, a private connection per login.
 * For T = 1, 4 and 16 threads each cell (a dirgate side over a baseline)
 * runs as paired rounds (paired_rounds.h): a discarded warm-up round, then
 * baseline and dirgate in turn, each dirgate run bracketed by two baseline
 * runs. A cell reports the median, quartiles and range of its round ratios
 * of logins/s, and for each side the median logins/s and latencies and the
 * work per login (work_meter.h: the directory's binds, searches and
 * connections, slapd's and this process's CPU time). The cells: pooled over
 * persistent+rebind and over persistent, private and AD-FOREST over
 * fresh+rebind, and at the largest T above 10 the pool at init_pool_size 10
 * over persistent+rebind. dirgate runs with log_status 2 (errors only): no
 * line is written for an accepted login.
 *
 * Options: --seconds=S  measured time per run (default 1, at most 10)
 *          --rounds=N   rounds per cell (default 7, 5 to 25)
 *          --threads=A,B,...  thread counts (default 1,4,16)
 *          --directory-cpus=K  slapd on the first K CPUs, the benchmark on
 *                       the others (default 0: no pinning)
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
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_split.h"
#include "host_logins.h"
#include "load_run.h"
#include "paired_rounds.h"
#include "raw_ldap_login.h"
#include "test_directory.h"
#include "work_meter.h"

using namespace dirgate_bench;

namespace {

constexpr int USERS = 1000;
constexpr int LOG_STATUS = 2;
constexpr double TARGET = 0.95;
constexpr const char *GROUP_FILTER =
    "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)(member="
    "{UD})))";

struct Options {
  double seconds = 1;
  int rounds = 7;
  std::vector<int> threads = {1, 4, 16};
  int directory_cpus = 0;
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
  std::printf("\n\n");
}

struct Cell {
  int threads;
  std::string baseline, subject;
  bool has_target;
  Pair_figures figures;
  std::string label() const { return subject + " / " + baseline; }
};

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
  if (counted)
    std::printf(" %.2f binds, %.2f searches, %.2f connections;",
                side.per_login(&Work::binds), side.per_login(&Work::searches),
                side.per_login(&Work::connections));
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
  if (cell.has_target)
    std::printf("  (target %.2f: %s)", TARGET,
                ratio.median >= TARGET ? "met" : "missed");
  std::printf("\n    rounds");
  for (double r : cell.figures.ratios) std::printf(" %.2f", r);
  std::printf("\n");
  print_side(cell.baseline, cell.figures.baseline, counted);
  print_side(cell.subject, cell.figures.subject, counted);
  std::fflush(stdout);
}

/* One row per thread count, one column per cell label, in first-seen
 * order: "median [q1-q3] (low-high)". */
void print_summary(const std::vector<Cell> &cells) {
  std::vector<std::string> labels;
  for (const Cell &cell : cells)
    if (std::find(labels.begin(), labels.end(), cell.label()) == labels.end())
      labels.push_back(cell.label());
  std::vector<int> threads;
  for (const Cell &cell : cells)
    if (std::find(threads.begin(), threads.end(), cell.threads) ==
        threads.end())
      threads.push_back(cell.threads);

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

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds=S (0..10]] [--rounds=N (5..25)] "
                 "[--threads=1,4,16] [--directory-cpus=K]\n",
                 argv[0]);
    return 64;
  }
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) {
    std::printf("SKIPPED: %s\n", missing.c_str());
    return 2;
  }

  Load_settings settings;
  settings.users = USERS;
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
  directory_options.generated_users = USERS;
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

  Work_meter meter(where, directory.pid());
  std::printf(
      "directory %s with %d generated users ready in %.1f s%s\n\n",
      directory.url().c_str(), USERS,
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    setup_start)
          .count(),
      meter.counts_operations() ? "" : " (operation counts unavailable)");

  // Passwords are made once: building them is not part of a login.
  std::vector<std::string> uids(USERS + 1), passwords(USERS + 1);
  for (int i = 1; i <= USERS; ++i) {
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
    Dirgate_logins dirgate(where, USERS, LOG_STATUS, pool_size);
    Load_side through_host{"", [&](int, int user) {
                             return dirgate.login(uids[user], passwords[user]);
                           }};
    auto measure = [&](int t, const Load_side &baseline, Login_mode mode,
                       bool has_target, const char *name = nullptr) {
      dirgate.set_mode(mode);
      Load_side subject = through_host;
      subject.name = name != nullptr ? name : mode_name(mode);
      settings.threads = t;
      cells.push_back(
          Cell{t, baseline.name, subject.name, has_target,
               run_pair(settings, options.rounds, baseline, subject, meter)});
      print_cell(cells.back(), meter);
    };

    for (int t : options.threads) {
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
      measure(t, persistent_rebind, Login_mode::POOLED_SIMPLE, true);
      measure(t, persistent, Login_mode::POOLED_SIMPLE, false);
      measure(t, fresh_rebind, Login_mode::PRIVATE_SIMPLE, true);
      measure(t, fresh_rebind, Login_mode::AD_FOREST, false);
      // The pool at its default size of 10 with more threads than that: it
      // opens what the threads need beyond ten and keeps it idle between
      // their logins.
      if (t == most_threads && t > 10) {
        dirgate.set_init_pool_size(10);
        measure(t, persistent_rebind, Login_mode::POOLED_SIMPLE, false,
                "pooled, init 10");
        dirgate.set_init_pool_size(pool_size);
      }
    }
    error_lines = dirgate.error_log_texts();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return 1;
  }

  print_summary(cells);
  long long failed = 0;
  for (const Cell &cell : cells)
    failed += cell.figures.baseline.failed() + cell.figures.subject.failed();
  std::printf("\nfailed logins: %lld; error-log lines: %zu\n", failed,
              error_lines.size());
  for (std::size_t i = 0; i < error_lines.size() && i < 5; ++i)
    std::printf("  %s\n", error_lines[i].c_str());
  return failed == 0 ? 0 : 1;
}
