/* libldap alone under a dying directory: THREADS threads, each with handles
 * of its own, bind and search the test directory in a loop (as dirgate's
 * logins do: a service bind, a subtree search for the user, a bind as the
 * user, a group search) while the directory is killed (or stopped) and
 * restarted CYCLES times. Every result message is freed and every handle
 * unbound, so under LeakSanitizer any leak it reports belongs to the library.
 *
 * It tells a leak of the library apart from one of dirgate's: a report from
 * dirgate's fault tests whose allocations come from libldap shows up here
 * too when it is the library's. Run it with scripts/libldap-kill-check.sh
 * (builds it with clang under AddressSanitizer and runs it).
 *
 *   libldap_kill_check [THREADS [CYCLES [REUSE [STOP]]]]
 *
 * REUSE 1 keeps using a handle after a failed call for one more round (as a
 * pooled connection is lent once more before its pool is rebuilt); 0 (the
 * default) replaces it at once. STOP says how the directory goes: "kill"
 * (the default) is SIGKILL; "term" is a graceful stop by SIGTERM, in which
 * slapd ends the searches it is running with a Notice of Disconnection
 * (which libldap 2.5 leaks, see libldap_notice_check.cc) before it closes
 * its connections. Exit status 0 when every thread returned, 1 when the
 * directory could not be started or restarted.
 */
#include <ldap.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

constexpr int USERS = 64;

LDAP *open_handle(const std::string &url) {
  LDAP *ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return nullptr;
  int version = LDAP_VERSION3;
  timeval timeout = {5, 0};
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
  return ld;
}

int bind_as(LDAP *ld, const std::string &dn, std::string password) {
  berval credentials{password.size(), password.data()};
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                          nullptr, nullptr, nullptr);
}

int search(LDAP *ld, const std::string &filter) {
  LDAPMessage *result = nullptr;
  int rc = ldap_search_ext_s(ld, Test_directory::base_dn().c_str(),
                             LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0,
                             nullptr, nullptr, nullptr, 0, &result);
  ldap_msgfree(result);  // also after a failure: the chain may be partial
  return rc;
}

/* One login's directory calls; the code of the first that failed, or 0. */
int one_login(LDAP *ld, const Test_directory &directory, int user) {
  int rc = bind_as(ld, Test_directory::root_dn(), directory.root_password());
  if (rc == LDAP_SUCCESS)
    rc = search(ld, "(uid=" + Test_directory::generated_uid(user) + ")");
  if (rc == LDAP_SUCCESS)
    rc = bind_as(ld, Test_directory::generated_dn(user),
                 Test_directory::generated_password(user));
  if (rc == LDAP_SUCCESS)
    rc =
        search(ld, "(|(memberUid=" + Test_directory::generated_uid(user) +
                       ")(member=" + Test_directory::generated_dn(user) + "))");
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);  // a write to a dead directory is an error code
  int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
  bool reuse = argc > 3 && std::atoi(argv[3]) != 0;
  std::string stop = argc > 4 ? argv[4] : "kill";
  if (threads < 1 || threads > 256 || cycles < 0 || cycles > 100 ||
      (stop != "kill" && stop != "term")) {
    std::fprintf(
        stderr,
        "usage: %s [THREADS 1-256 [CYCLES 0-100 [REUSE [kill|term]]]]\n",
        argv[0]);
    return 2;
  }
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) {
    std::fprintf(stderr, "skipped: %s\n", missing.c_str());
    return 0;
  }
  Test_directory_options options;
  options.name = "libldap_kill_check";
  options.generated_users = USERS;
  Test_directory directory(options);
  if (!directory.start()) {
    std::fprintf(stderr, "%s\n", directory.error().c_str());
    return 1;
  }

  std::atomic<bool> stopping{false};
  std::atomic<long> calls{0}, failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      LDAP *ld = nullptr;
      bool failed_once = false;
      // Bounded: at most a million logins per thread.
      for (int i = 0; i < 1000000 && !stopping.load(); ++i) {
        if (ld == nullptr) ld = open_handle(directory.url());
        if (ld == nullptr) continue;
        int rc = one_login(ld, directory, (t + i * threads) % USERS + 1);
        ++calls;
        if (rc == LDAP_SUCCESS) {
          failed_once = false;
          continue;
        }
        ++failures;
        if (!reuse || failed_once) {
          ldap_unbind_ext_s(ld, nullptr, nullptr);
          ld = nullptr;
          failed_once = false;
        } else {
          failed_once = true;
        }
        std::this_thread::sleep_for(200us);
      }
      if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
    });
  }
  int status = 0;
  for (int c = 0; c < cycles; ++c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + 97 * c));
    if (stop == "term")
      directory.stop();
    else
      directory.kill_hard();
    std::this_thread::sleep_for(300ms);
    if (!directory.start()) {
      std::fprintf(stderr, "restart: %s\n", directory.error().c_str());
      status = 1;
      break;
    }
  }
  std::this_thread::sleep_for(1s);
  stopping = true;
  for (std::thread &worker : workers) worker.join();
  std::printf("%d threads, %d %s, %ld logins, %ld failed\n", threads, cycles,
              stop == "term" ? "graceful stops" : "kills", calls.load(),
              failures.load());
  std::fflush(stdout);  // a leak report ends the process without flushing
  return status;
}
