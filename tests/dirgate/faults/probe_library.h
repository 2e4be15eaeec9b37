/* Probe_library: dirgate's test variant (dirgate_probe.so, path
 * DIRGATE_PROBE_PATH) loaded into the test process before a host installs
 * it, and the test exports the fault suites drive it through: the pool's
 * counts, ending the servers' rests at once, a server's standing, and aging
 * the pool's idle connections, holding the logins that borrow. A suite declares
 * it before any host made from it, so that the hosts go before the library is
 * unloaded.
 */
#ifndef TESTS_DIRGATE_FAULTS_PROBE_LIBRARY_H
#define TESTS_DIRGATE_FAULTS_PROBE_LIBRARY_H

#include <dlfcn.h>

#include <string>
#include <utility>

#ifndef DIRGATE_PROBE_PATH
#error "DIRGATE_PROBE_PATH must name dirgate_probe.so"
#endif

class Probe_library {
 public:
  Probe_library() {
    library_ = dlopen(DIRGATE_PROBE_PATH, RTLD_NOW);
    if (library_ == nullptr) return;
    end_rests_ = reinterpret_cast<void (*)()>(
        dlsym(library_, "dirgate_probe_end_server_rests"));
    standing_ = reinterpret_cast<int (*)(const char *)>(
        dlsym(library_, "dirgate_probe_server_standing"));
    pool_ = reinterpret_cast<bool (*)(int *, long *, long *)>(
        dlsym(library_, "dirgate_probe_pool"));
    age_ = reinterpret_cast<void (*)()>(
        dlsym(library_, "dirgate_probe_age_idle_connections"));
    hold_ = reinterpret_cast<void (*)(int)>(
        dlsym(library_, "dirgate_probe_hold_borrowers"));
  }
  ~Probe_library() {
    if (library_ != nullptr) dlclose(library_);
  }
  Probe_library(const Probe_library &) = delete;
  Probe_library &operator=(const Probe_library &) = delete;

  bool loaded() const {
    return end_rests_ != nullptr && standing_ != nullptr && pool_ != nullptr &&
           age_ != nullptr && hold_ != nullptr;
  }
  void end_server_rests() { end_rests_(); }
  void age_idle_connections() { age_(); }
  /* Holds the logins that borrow from the pool until `count` of them have
   * borrowed; 0 ends the hold. */
  void hold_borrowers(int count) { hold_(count); }
  int standing(const std::string &url) { return standing_(url.c_str()); }
  /* The pool's live and idle counts; -1 each when there is no pool. */
  long pool_live() { return pool_counts().first; }
  long pool_idle() { return pool_counts().second; }

 private:
  std::pair<long, long> pool_counts() {
    int state = 0;
    long live = 0, idle = 0;
    if (!pool_(&state, &live, &idle)) return {-1, -1};
    return {live, idle};
  }

  void *library_ = nullptr;
  void (*end_rests_)() = nullptr;
  int (*standing_)(const char *) = nullptr;
  bool (*pool_)(int *, long *, long *) = nullptr;
  void (*age_)() = nullptr;
  void (*hold_)(int) = nullptr;
};

#endif
