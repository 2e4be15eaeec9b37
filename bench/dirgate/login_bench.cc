/* dirgate_login_bench: logins per second and latency of dirgate in the
 * stand-in host against the same LDAP work done with libldap directly.
 *
 * Starts the test directory with 1000 generated users (each in the AD-style
 * group "generated" and the posixGroup "generated_posix"), then for T = 1, 4
 * and 16 threads measures, each for a bounded time:
 *   persistent   libldap, one connection per thread kept open: service bind,
 *                user search, user bind, group search per login (the limit
 *                for pooled logins);
 *   fresh        the same over a new connection per login (the limit for
 *                private logins);
 *   +rebind      each baseline again with a second service bind before the
 *                group search, the five operations a dirgate login makes
 *                when a service account is configured;
 *   pooled       dirgate, SIMPLE over its pool (init_pool_size 16, so the
 *                pool holds a connection per thread);
 *   private      dirgate, SIMPLE with max_pool_size 0;
 *   AD-FOREST    dirgate, AD-FOREST (a private connection per login);
 * and prints logins/s, p50/p99 latency and the ratios pooled/persistent,
 * private/fresh and AD-FOREST/fresh (and against the +rebind baselines).
 * dirgate runs with log_status 2 (errors only): no line is written for an
 * accepted login.
 *
 * Options: --seconds=S  measured time per figure (default 2, at most 10)
 *          --threads=A,B,...  thread counts (default 1,4,16)
 * Exit status 0 when every measured login was accepted, 1 otherwise, 2 when
 * the directory cannot be started here.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_logins.h"
#include "load_run.h"
#include "raw_ldap_login.h"
#include "test_directory.h"

using namespace dirgate_bench;

namespace {

constexpr int USERS = 1000;
constexpr int LOG_STATUS = 2;
constexpr const char *GROUP_FILTER =
    "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)(member="
    "{UD})))";

struct Options {
  double seconds = 2;
  std::vector<int> threads = {1, 4, 16};
};

bool parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      options.seconds = std::atof(arg.c_str() + 10);
      if (!(options.seconds > 0 && options.seconds <= 10)) return false;
    } else if (arg.rfind("--threads=", 0) == 0) {
      options.threads.clear();
      std::string list = arg.substr(10);
      std::size_t start = 0;
      while (start <= list.size() && options.threads.size() < 8) {
        std::size_t comma = list.find(',', start);
        int t = std::atoi(list.substr(start, comma - start).c_str());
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

struct Row {
  std::string name;
  int threads;
  Load_figures figures;
};

void print_row(const Row &row) {
  std::printf(
      "%-16s T=%-3d %9.0f logins/s  p50 %7.0f us  p99 %7.0f us  max %8.0f us"
      "  (%lld logins, %lld failed)\n",
      row.name.c_str(), row.threads, row.figures.per_second,
      row.figures.p50_usec, row.figures.p99_usec, row.figures.max_usec,
      static_cast<long long>(row.figures.logins),
      static_cast<long long>(row.figures.failed));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--seconds=S (0..10]] [--threads=1,4,16]\n",
                 argv[0]);
    return 64;
  }
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) {
    std::printf("SKIPPED: %s\n", missing.c_str());
    return 2;
  }

  Test_directory_options directory_options;
  directory_options.name = "dirgate_login_bench";
  directory_options.generated_users = USERS;
  directory_options.debug_level =
      "0";  // slapd's own logging off while measuring
  Test_directory directory(directory_options);
  auto setup_start = std::chrono::steady_clock::now();
  if (!directory.start()) {
    std::fprintf(stderr, "test directory: %s\n", directory.error().c_str());
    return 2;
  }
  std::printf("directory %s with %d generated users ready in %.1f s\n",
              directory.url().c_str(), USERS,
              std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            setup_start)
                  .count());

  Directory_coordinates where;
  where.host = directory.host();
  where.port = directory.port();
  where.base_dn = Test_directory::base_dn();
  where.root_dn = Test_directory::root_dn();
  where.root_password = directory.root_password();
  where.group_filter = GROUP_FILTER;

  // Passwords are made once: building them is not part of a login.
  std::vector<std::string> uids(USERS + 1), passwords(USERS + 1);
  for (int i = 1; i <= USERS; ++i) {
    uids[i] = Test_directory::generated_uid(i);
    passwords[i] = Test_directory::generated_password(i);
  }

  Load_settings settings;
  settings.users = USERS;
  settings.measure =
      std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));

  std::vector<Row> rows;
  auto measure = [&](const std::string &name, int threads, const Login_fn &fn) {
    settings.threads = threads;
    rows.push_back(Row{name, threads, run_load(settings, fn)});
    print_row(rows.back());
  };

  Raw_ldap_login raw(where);
  std::size_t error_lines = 0;
  try {
    int most_threads =
        *std::max_element(options.threads.begin(), options.threads.end());
    Dirgate_logins dirgate(where, USERS, LOG_STATUS,
                           std::max(16, most_threads));
    Login_fn through_host = [&](int, int user) {
      return dirgate.login(uids[user], passwords[user]);
    };
    // Per thread count the baselines and the modes run one after another,
    // so that a drift of the machine's load touches both sides of a ratio.
    for (int t : options.threads) {
      std::vector<std::unique_ptr<Raw_ldap_handle>> handles;
      for (int i = 0; i < t; ++i)
        handles.push_back(std::make_unique<Raw_ldap_handle>(where));
      measure("persistent", t, [&](int thread, int user) {
        return raw.login(handles[thread]->get(), uids[user], passwords[user]);
      });
      measure("persistent+rebind", t, [&](int thread, int user) {
        return raw.login(handles[thread]->get(), uids[user], passwords[user],
                         true);
      });
      measure("fresh", t, [&](int, int user) {
        return raw.login_fresh(uids[user], passwords[user]);
      });
      measure("fresh+rebind", t, [&](int, int user) {
        return raw.login_fresh(uids[user], passwords[user], true);
      });
      for (Login_mode mode :
           {Login_mode::POOLED_SIMPLE, Login_mode::PRIVATE_SIMPLE,
            Login_mode::AD_FOREST}) {
        dirgate.set_mode(mode);
        measure(mode_name(mode), t, through_host);
      }
    }
    // The pool at its default size of 10 with more threads than that: every
    // login beyond ten at once opens and closes a connection of its own.
    if (most_threads > 10) {
      dirgate.set_mode(Login_mode::POOLED_SIMPLE);
      dirgate.set_init_pool_size(10);
      measure("pooled, init 10", most_threads, through_host);
    }
    error_lines = dirgate.error_log_lines();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return 1;
  }

  auto find = [&](const std::string &name,
                  int threads) -> const Load_figures * {
    for (const Row &row : rows)
      if (row.name == name && row.threads == threads) return &row.figures;
    return nullptr;
  };
  auto ratio = [](const Load_figures *a, const Load_figures *b) {
    return (a && b && b->per_second > 0) ? a->per_second / b->per_second : 0.0;
  };
  std::printf("\nratios of logins/s (target >= 0.90 for the first two)\n");
  std::printf("%-4s %-18s %-14s %-16s %-24s %-20s\n", "T", "pooled/persistent",
              "private/fresh", "AD-FOREST/fresh", "pooled/persistent+rebind",
              "private/fresh+rebind");
  for (int t : options.threads) {
    const Load_figures *pooled = find(mode_name(Login_mode::POOLED_SIMPLE), t);
    const Load_figures *priv = find(mode_name(Login_mode::PRIVATE_SIMPLE), t);
    const Load_figures *ad = find(mode_name(Login_mode::AD_FOREST), t);
    std::printf("%-4d %-18.2f %-14.2f %-16.2f %-24.2f %-20.2f\n", t,
                ratio(pooled, find("persistent", t)),
                ratio(priv, find("fresh", t)), ratio(ad, find("fresh", t)),
                ratio(pooled, find("persistent+rebind", t)),
                ratio(priv, find("fresh+rebind", t)));
  }
  long long failed = 0;
  for (const Row &row : rows) failed += row.figures.failed;
  std::printf("\nfailed logins: %lld; dirgate error-log lines: %zu\n", failed,
              error_lines);
  return failed == 0 ? 0 : 1;
}
