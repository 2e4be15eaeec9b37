/* Test_server: what every test server (the slapd directory, the Samba
 * domain controller, the DNS server) offers over the process it owns, the
 * folder it builds in, its log file, and the bounded wait for the process
 * to answer.
 *
 * stop() ends the server (SIGTERM, SIGCONT too when frozen, a bounded wait,
 * then SIGKILL to what is left); kill_hard() sends SIGKILL at once; freeze()
 * and thaw() send SIGSTOP and SIGCONT, so that the server keeps its sockets
 * but answers nothing meanwhile. A server that forks workers gets these
 * signals for its whole process group (see child_server.h). Each is a no-op
 * when the server does not run.
 *
 * A server's folder is a new temporary one (removed at the end, also when a
 * test failed) or one the caller gave (kept). detach() gives the running
 * server and its folder up: both outlive the object.
 *
 * A server class derives from it and adds only what is its own: its
 * configuration and data, how it is started, and the request that shows it
 * answers. Its destructor calls end() before it lets go of anything the
 * server may still use. Not thread-safe: one thread drives one server.
 */
#ifndef TESTS_SUPPORT_TEST_SERVER_H
#define TESTS_SUPPORT_TEST_SERVER_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "child_server.h"

namespace test_support {

class Test_server {
 public:
  Test_server(const Test_server &) = delete;
  Test_server &operator=(const Test_server &) = delete;

  void stop() { process_.stop(); }
  void kill_hard() { process_.kill_hard(); }
  void freeze() { process_.freeze(); }
  void thaw() { process_.thaw(); }
  bool running() const { return process_.running(); }
  /* The server's PID, or -1 when it does not run. */
  pid_t pid() const { return process_.pid(); }

  /* Gives up ownership: the process keeps running and the folder stays;
   * the object then neither stops nor removes anything. */
  void detach() {
    process_.detach();
    own_folder_ = false;
  }

  /* Why the last start failed. */
  const std::string &error() const { return error_; }
  const std::string &folder() const { return folder_; }
  const std::string &log_file() const { return log_file_; }

 protected:
  Test_server() = default;
  ~Test_server() { end(); }

  /* Stops the server and removes the folder when it is a temporary one. */
  void end();
  /* Makes a new temporary folder $TMPDIR/<prefix>XXXXXX (/tmp without
   * TMPDIR) the server's, removed by end(); false with error(). */
  bool make_own_folder(const std::string &prefix);
  /* Names the log file <log_dir>/<file> (log_dir "test-logs" under the
   * working folder when empty, made when missing), or <fallback>/<file>
   * when that folder cannot be made. */
  void choose_log_file(const std::string &log_dir, const std::string &file,
                       const std::string &fallback);

  /* Asks `answers` (one real request to the server) every `step`, at most
   * for `limit`, until it says yes. False with error() when the process
   * ends first (it is then reaped, and the error holds the end of its log)
   * or the time is up (the process is left running for the caller to
   * stop). `program` names the server in the error. */
  bool wait_ready(const char *program, const std::function<bool()> &answers,
                  std::chrono::milliseconds step, std::chrono::seconds limit);

  Child_server process_;
  std::string error_;
  std::string folder_;
  bool own_folder_ = false; /* folder_ is a temporary one, removed by end() */
  std::string log_file_;
};

}  // namespace test_support

#endif
