/* Directory_counters: how many binds and searches the directory completed
 * and how many connections it accepted, read from slapd's monitor database
 * (cn=Monitor). Read before and after a load run, the differences divided
 * by the logins of the run give the directory's work per login, which is
 * what the login figures follow when the directory is the bottleneck.
 *
 * enable_monitor() adds the monitor database to a running test directory's
 * configuration and restarts it on the same ports with the same data; call
 * it before any connection to the directory is opened. A Directory_counters
 * holds one anonymous connection of its own; one thread uses it at a time.
 */
#ifndef BENCH_DIRGATE_DIRECTORY_COUNTERS_H
#define BENCH_DIRGATE_DIRECTORY_COUNTERS_H

#include <cstdint>
#include <string>

#include "raw_ldap_login.h"

class Test_directory;

namespace dirgate_bench {

struct Operation_counts {
  std::int64_t binds = 0, searches = 0, connections = 0;
};

Operation_counts operator-(const Operation_counts &a,
                           const Operation_counts &b);
Operation_counts &operator+=(Operation_counts &a, const Operation_counts &b);

/* True with `error` set when the configuration cannot be changed or slapd
 * does not come back. */
bool enable_monitor(Test_directory &directory, std::string *error);

class Directory_counters {
 public:
  explicit Directory_counters(const Directory_coordinates &where);

  /* False when the monitor database cannot be read (not enabled, or
   * slapd built without it); read() then returns zeros. */
  bool available() const { return available_; }
  /* The counters now. The read itself is one search on the counters'
   * connection, a constant that vanishes against a run's logins. */
  Operation_counts read();

 private:
  bool read_into(Operation_counts &counts);

  Raw_ldap_handle handle_;
  bool available_ = false;
};

}  // namespace dirgate_bench

#endif
