/* Small file and process helpers shared by the test servers (the slapd
 * directory, the Samba domain controller): writing and reading files, and
 * running a program to its end with a time bound. A server's own process
 * is owned by a Child_server (child_server.h).
 */
#ifndef TESTS_SUPPORT_PROCESS_TOOLS_H
#define TESTS_SUPPORT_PROCESS_TOOLS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

/* Makes a new folder $TMPDIR/<prefix>XXXXXX (/tmp without TMPDIR) and
 * returns its path; empty on failure, with the reason in *error. */
std::string make_temp_folder(const std::string &prefix, std::string *error);

/* The system's message for errno value `error`; safe on any thread, unlike
 * std::strerror. */
std::string error_text(int error);

/* The ids and names of a local account and of its primary group. */
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user, group;
};
/* Looks `user` up (thread-safe); false when it or its group is unknown. */
bool find_account(const std::string &user, Account *account);

/* TCP sockets this process holds whose far end is `port`: only those
 * whose connection is established, or (any_state) also those the far end
 * has already closed. Each socket descriptor of the process is asked for
 * its peer and its state; the system-wide /proc/net/tcp is no ground for
 * this count, as it is read in pieces while connections of other
 * processes come and go, so one reading can list a socket twice or miss
 * it. */
int own_sockets_to(int port, bool any_state = false);

/* True when `path` exists and may be executed. */
bool executable(const char *path);

/* Writes `text` to `path` (created or truncated, with `mode`); false on any
 * failure. */
bool write_file(const std::string &path, const std::string &text,
                mode_t mode = 0600);

/* The last `bytes` bytes of a file (all of a shorter one); empty when it
 * cannot be read. */
std::string read_tail(const std::string &path, std::size_t bytes);

/* Waits for a child, at most `limit`; kills it (SIGKILL) when the time is up.
 * Returns the exit status, or -1 when it did not end normally. */
int wait_child(pid_t pid, std::chrono::milliseconds limit);

/* Runs a program (argv[0] is its path) with `input` on its standard input
 * and its standard output and error appended to `log`; bounded by `limit`
 * (then killed). The input must be small (below a pipe's buffer). Returns
 * the exit status, or -1. */
int run_program(const std::vector<std::string> &args, const std::string &log,
                std::chrono::milliseconds limit = std::chrono::seconds(60),
                const std::string &input = {});

}  // namespace test_support

#endif
