/* Work_meter: what a load run cost, read before and after it.
 *   - the binds and searches the directory completed and the connections
 *     it accepted, from slapd's monitor database (cn=Monitor);
 *   - slapd's CPU time (user and system, from /proc);
 *   - this process's CPU time (getrusage): the host, dirgate and libldap on
 *     the login side, or libldap alone for a baseline.
 * Divided by the logins of the run, the differences say where a login's
 * time goes: when the directory is the bottleneck the figures follow its
 * operations and its CPU time per login.
 *
 * enable_monitor() adds the monitor database to a running test directory's
 * configuration and restarts it on the same ports with the same data; call
 * it before any connection to the directory is opened. A Work_meter holds
 * one anonymous connection of its own; one thread uses it at a time.
 */
#ifndef BENCH_DIRGATE_WORK_METER_H
#define BENCH_DIRGATE_WORK_METER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "raw_ldap_login.h"

class Test_directory;

namespace dirgate_bench {

struct Work {
  std::int64_t binds = 0, searches = 0, connections = 0;
  std::int64_t directory_cpu_usec = 0, client_cpu_usec = 0;
};

Work operator-(const Work &a, const Work &b);
Work &operator+=(Work &a, const Work &b);

/* True with `error` set when the configuration cannot be changed or slapd
 * does not come back. */
bool enable_monitor(Test_directory &directory, std::string *error);

class Work_meter {
 public:
  Work_meter(const Directory_coordinates &where, pid_t directory_pid);

  /* False when the monitor database cannot be read (not enabled, or slapd
   * built without it); the operation counts then stay zero. */
  bool counts_operations() const { return monitor_; }
  /* The totals now, less the meter's own operations: a read is three
   * searches on the meter's connection. What one read adds to the counts
   * is measured when the meter starts (two reads back to back, before any
   * load), and every read takes off that much for each read before it, so
   * a difference of two reads counts the load's operations alone. */
  Work read();

 private:
  bool read_operations(Work &work);

  Raw_ldap_handle handle_;
  pid_t directory_pid_;
  bool monitor_ = false;
  Work own_per_read_;      /* binds, searches, connections of one read */
  std::int64_t reads_ = 0; /* read_operations() calls so far */
};

}  // namespace dirgate_bench

#endif
