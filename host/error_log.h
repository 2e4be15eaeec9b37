// The host's error log: kept in memory for tests, and written line by line
// to standard error, a file and/or the system log. Process-wide;
// thread-safe.
//
// A line reads
//   2025-01-31T12:00:00.123456Z [ERROR] [11252] [plugin:dirgate] text
// (priority ERROR, WARNING or INFO; the number is 0 when none was given; the
// component part is left out when there is none).
#ifndef QUARN_HOST_ERROR_LOG_H
#define QUARN_HOST_ERROR_LOG_H

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"

struct log_builtins_service;
struct log_builtins_string_service;

namespace quarn {

class Error_log {
 public:
  // The process's log (never destroyed, so plug-ins may log from static
  // destructors at exit).
  static Error_log &instance();

  // Destinations besides memory. An empty file name closes the file. The
  // system log gets each line without its time stamp (the system log keeps
  // its own), at the line's priority, under the ident "quarn-host".
  // Returns false when the file cannot be opened for appending.
  bool set_destinations(const std::string &file, bool to_stderr,
                        bool to_syslog);

  // Stamps the entry with the current time when it has none, keeps it and
  // writes its line.
  void write(Log_entry entry);
  // Shorthand for a line of the host itself (component "host").
  void host_line(int priority, const std::string &text);

  std::vector<Log_entry> snapshot() const;
  void clear();

  // The formatted line of an entry (without the newline).
  static std::string format(const Log_entry &entry);

 private:
  Error_log() = default;
  mutable Instrumented_mutex mutex_;
  std::vector<Log_entry> entries_ GUARDED_BY(mutex_);
  std::FILE *file_ GUARDED_BY(mutex_) = nullptr;
  bool to_stderr_ GUARDED_BY(mutex_) = false;
  bool to_syslog_ GUARDED_BY(mutex_) = false;
};

// The two logging service tables handed out by the registry.
log_builtins_service *log_builtins_table();
log_builtins_string_service *log_builtins_string_table();

}  // namespace quarn

#endif
