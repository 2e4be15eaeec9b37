/*
 * Samples slapd's operation counters over LDAP and the CPU time of two processes, so that one
 * sample subtracted from another gives the cost of what ran between them. The constructor
 * calibrates with two reads; each later read() combines corrected counts from read_operations()
 * with CPU totals that are not corrected. Failures in the low-level readers come back as false or
 * 0 and never as exceptions of their own.
 */
#include "work_meter.h"

#include <ldap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "test_directory.h"

namespace dirgate_bench {

namespace {

struct Message_deleter {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
struct Values_deleter {
  void operator()(berval **v) const { ldap_value_free_len(v); }
};
using Message_ptr = std::unique_ptr<LDAPMessage, Message_deleter>;
using Values_ptr = std::unique_ptr<berval *, Values_deleter>;

/* The first value of `attribute` of the entry `dn` as a number; false when
 * the entry or the value is missing. */
bool read_number(LDAP *ld, const char *dn, const char *attribute,
                 std::int64_t &value) {
  char *attributes[2] = {const_cast<char *>(attribute), nullptr};
  LDAPMessage *raw = nullptr;
  int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                             attributes, 0, nullptr, nullptr, nullptr, 1, &raw);
  // Takes ownership before rc is checked, because a failed search can still hand back a message
  // that has to be freed.
  Message_ptr result(raw);
  if (rc != LDAP_SUCCESS) return false;
  LDAPMessage *entry = ldap_first_entry(ld, result.get());
  if (entry == nullptr) return false;
  Values_ptr values(ldap_get_values_len(ld, entry, attribute));
  if (!values || values.get()[0] == nullptr) return false;
  const berval *first = values.get()[0];
  // A berval carries a length and need not end in a NUL, so the bytes are copied into a string
  // before strtoll. Text that is not a number gives 0 and still returns true.
  value = std::strtoll(std::string(first->bv_val, first->bv_len).c_str(),
                       nullptr, 10);
  return true;
}

/* User and system time of process `pid` in microseconds, 0 when it cannot
 * be read. /proc/PID/stat: the command name in parentheses is the second
 * field; utime and stime are the 14th and 15th, in clock ticks. */
std::int64_t process_cpu_usec(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may itself contain spaces or parentheses, so the fields are counted from the
  // last ')'.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string skipped;
  // The first word after the name is field 3, so eleven words are skipped and the next two read
  // are fields 14 and 15.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return 0;
  long ticks = sysconf(_SC_CLK_TCK);
  // Multiplies before dividing to keep fractions of a second: 150 + 50 ticks at 100 per second
  // give 2000000 microseconds.
  return ticks > 0 ? (user + system) * 1000000 / ticks : 0;
}

std::int64_t own_cpu_usec() {
  // RUSAGE_SELF covers all threads of the process, so load threads are included.
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto usec = [](const timeval &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
  };
  return usec(usage.ru_utime) + usec(usage.ru_stime);
}

}  // namespace

Work operator-(const Work &a, const Work &b) {
  return Work{a.binds - b.binds, a.searches - b.searches,
              a.connections - b.connections,
              a.directory_cpu_usec - b.directory_cpu_usec,
              a.client_cpu_usec - b.client_cpu_usec};
}

Work &operator+=(Work &a, const Work &b) {
  a.binds += b.binds;
  a.searches += b.searches;
  a.connections += b.connections;
  a.directory_cpu_usec += b.directory_cpu_usec;
  a.client_cpu_usec += b.client_cpu_usec;
  return a;
}

bool enable_monitor(Test_directory &directory, std::string *error) {
  {
    // The inner block closes the file, which flushes the new line before slapd restarts and reads
    // it.
    std::ofstream conf(directory.folder() + "/slapd.conf", std::ios::app);
    conf << "database monitor\n";
    if (!conf) {
      *error = "cannot extend " + directory.folder() + "/slapd.conf";
      return true;
    }
  }
  directory.stop();
  if (!directory.start()) {
    *error = "restart with the monitor database: " + directory.error();
    return true;
  }
  return false;
}

Work_meter::Work_meter(const Directory_coordinates &where, pid_t directory_pid)
    : handle_(where), directory_pid_(directory_pid) {
  Work first, second;
  // own_per_read_ is still zero during these two reads, so both give raw counts and their
  // difference is the cost of one read.
  monitor_ = read_operations(first) && read_operations(second);
  if (monitor_) {
    own_per_read_.binds = second.binds - first.binds;
    own_per_read_.searches = second.searches - first.searches;
    own_per_read_.connections = second.connections - first.connections;
  }
}

Work Work_meter::read() {
  Work work;
  if (monitor_ && !read_operations(work)) {
    // One failure turns the counts off for good: later reads skip the queries and report CPU time
    // only.
    monitor_ = false;
    work = Work{};
  }
  work.directory_cpu_usec = process_cpu_usec(directory_pid_);
  work.client_cpu_usec = own_cpu_usec();
  return work;
}

bool Work_meter::read_operations(Work &work) {
  LDAP *ld = handle_.get();
  // Counted before the queries run, so `earlier` excludes this read. With 3 searches per read, the
  // first read after calibration has `earlier` 2 and takes off 6.
  std::int64_t earlier = reads_++;
  bool read = ld != nullptr &&
              read_number(ld, "cn=Bind,cn=Operations,cn=Monitor",
                          "monitorOpCompleted", work.binds) &&
              read_number(ld, "cn=Search,cn=Operations,cn=Monitor",
                          "monitorOpCompleted", work.searches) &&
              read_number(ld, "cn=Total,cn=Connections,cn=Monitor",
                          "monitorCounter", work.connections);
  work.binds -= own_per_read_.binds * earlier;
  work.searches -= own_per_read_.searches * earlier;
  work.connections -= own_per_read_.connections * earlier;
  return read;
}

}  // namespace dirgate_bench
