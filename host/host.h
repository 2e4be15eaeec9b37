// The stand-in host as a C++ library: loads plug-in libraries, publishes
// their system and status variables, runs loadable functions over rows,
// authenticates logins and keeps an error log. Tests, benchmarks and the
// `quarn-host` command use only this header.
//
// One Host may be alive per process at a time: the services it gives the
// plug-ins (registry, error log, lock instrumentation, current connection)
// are process-wide. Constructing a second one while the first lives throws
// std::logic_error.
#ifndef QUARN_HOST_HOST_H
#define QUARN_HOST_HOST_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct Host_options {
  // Folder in which a bare file name of INSTALL PLUGIN / CREATE FUNCTION is
  // looked up. Empty: the build's plug-in folder (compiled in).
  std::string plugin_dir;
  // Start-up options: "<plugin>_<var>" -> value, applied when the plug-in
  // that declares the variable is installed. A name that the plug-in whose
  // prefix it carries does not declare refuses that plug-in's install; with
  // the prefix "loose_" ("loose_<plugin>_<var>") it is a warning instead,
  // and the value applies when the variable exists.
  std::map<std::string, std::string> startup_options;
  // Where each start-up option was given ("option file 'F', line N",
  // "--set"), for the errors that name it; "start-up options" when absent.
  std::map<std::string, std::string> startup_origins;
  // Error log destinations besides memory. Empty: no file.
  std::string error_log_file;
  bool error_log_to_stderr = false;
  // Also to the system log (syslog(3), ident "quarn-host").
  bool error_log_to_syslog = false;
};

// One value of a result: nullopt is SQL NULL; integers are decimal text.
using Cell = std::optional<std::string>;

struct Result_set {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

struct Statement_result {
  std::string statement;  // the statement's text as written
  bool ok = true;
  std::string error;                 // when !ok: one line saying what failed
  std::optional<Result_set> result;  // statements that produce rows
};

struct Log_entry {
  long long time_usec = 0;  // microseconds since the epoch
  int priority = 0;         // QUARN_LOG_PRIO_*
  int code = 0;             // message number, 0 when none given
  std::string component, subsystem, source_file, function, text;
  int source_line = 0;
};

struct Login_result {
  bool accepted = false;
  std::string authenticated_as;  // empty when rejected
  std::string external_user;     // empty when rejected or not set
};

// A start-up option that no installed plug-in declares.
struct Unknown_option {
  std::string name;    // as given, "loose_" included
  std::string origin;  // as in Host_options::startup_origins
  bool loose = false;  // given with "loose_": a warning, not an error
};

struct Lock_counts {
  long registered = 0;              // registrations of this name
  long created = 0, destroyed = 0;  // instruments made / destroyed
  long read_waits = 0, write_waits = 0, try_waits = 0;  // waits started
  long unlocks = 0;
};

// Receives a statement's rows as they are made, for callers that do not
// want them kept (a million-row SELECT then needs the memory of one row).
struct Statement_sink {
  // A SELECT is about to deliver rows with these column names.
  std::function<void(const std::vector<std::string> &columns)> on_columns;
  // One row; when set, rows are not kept in the Statement_result.
  std::function<void(const std::vector<Cell> &row)> on_row;
  // A statement has finished (index from 0, in input order).
  std::function<void(std::size_t index, const Statement_result &result)>
      on_done;
};

class Host_impl;

class Host {
 public:
  // Also sets SIGPIPE to be ignored in the process, as a database server
  // does, so that a write to a peer that has gone fails instead of killing it.
  explicit Host(const Host_options &options = {});
  // Uninstalls every plug-in (deinit), drops every function and unloads the
  // libraries.
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Runs every statement of `statements` (separated by ';') in the default
  // session and returns each outcome; a failed statement does not stop the
  // next. A text that does not parse gives one failed result.
  std::vector<Statement_result> execute(std::string_view statements);
  // As execute, reporting through `sink` while the statements run.
  std::vector<Statement_result> execute(std::string_view statements,
                                        const Statement_sink &sink);
  // As execute, but throws std::runtime_error with the error line of the
  // first failed statement; returns the last result set (empty when none).
  Result_set query(std::string_view statements);

  // One login to `user` with a clear password, on the calling thread, with a
  // session of its own. Thread-safe: many may run at once. A user or client
  // host holding a zero byte is rejected before any plug-in sees it (the
  // plug-in would read it cut at that byte), with a warning in the error log.
  Login_result login(const std::string &user, const std::string &password,
                     const std::string &client_host = "localhost");

  // The start-up options that no plug-in installed so far has declared and
  // that no refused install or warning has reported yet, in name order;
  // each is returned once (a later call leaves it out).
  std::vector<Unknown_option> unknown_startup_options();

  // The error log kept in memory (a snapshot; thread-safe).
  std::vector<Log_entry> error_log() const;
  void clear_error_log();
  // Warnings of the default session's last statement, "Warning 1287 text"
  // ("Note"/"Error" for the other levels).
  std::vector<std::string> warnings() const;

  // Lock instrumentation counters, summed over every registration of a lock
  // name ("" = instruments created with key 0).
  Lock_counts lock_counts(const std::string &lock_name) const;
  // Instrumented locks currently held (taken and not yet unlocked).
  long long held_locks() const;
  // Blocks from the host memory service not yet freed.
  std::size_t live_host_allocations() const;

 private:
  std::unique_ptr<Host_impl> impl_;
};

}  // namespace quarn

#endif
