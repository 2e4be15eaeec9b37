#include "child_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "process_tools.h"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

/* How long a server may take to end after SIGTERM, and its group's other
 * processes after SIGKILL. */
constexpr std::chrono::seconds END_LIMIT{10};

}  // namespace

Child_server::~Child_server() { stop(); }

bool Child_server::start(const std::vector<std::string> &args,
                         const std::string &log, const Child_launch &launch,
                         std::string *error) {
  if (running()) return true;
  std::vector<char *> argv;
  for (const std::string &arg : args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + error_text(errno);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (launch.whole_group || !launch.die_with_parent) setsid();
    if (launch.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
    }
    if (launch.inherited_fd >= 0) fcntl(launch.inherited_fd, F_SETFD, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (null_fd > 2) close(null_fd);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  frozen_ = false;
  whole_group_ = launch.whole_group;
  return true;
}

bool Child_server::ended() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;  // not (or no longer) our child
  return info.si_pid == pid_;
}

void Child_server::end(bool gently) {
  if (pid_ <= 0) return;
  if (gently) {
    kill(target(), SIGTERM);
    if (frozen_) kill(target(), SIGCONT);
    auto deadline = Clock::now() + END_LIMIT;
    while (!ended() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever is left goes now. The child is not reaped yet, so its PID and
  // group id still name only processes started here.
  kill(target(), SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  if (whole_group_) {
    // Killed workers may hold the server's ports for a moment; a restart
    // on the same address needs them gone. Only signal 0 is sent from here
    // on, as the group id is free for reuse once they are.
    auto deadline = Clock::now() + END_LIMIT;
    while (kill(-pid_, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  frozen_ = false;
}

void Child_server::stop() { end(true); }

void Child_server::kill_hard() { end(false); }

void Child_server::freeze() {
  if (pid_ <= 0 || frozen_ || kill(target(), SIGSTOP) != 0) return;
  frozen_ = true;
  // SIGSTOP takes effect after kill() returns: wait (bounded) until the
  // kernel shows the child stopped, so that a request sent next is never
  // answered by a server still running.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    // "PID (COMMAND) STATE ...": the state follows the last ')'.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return;
    char state = line[close + 2];
    if (state == 'T' || state == 't') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Child_server::thaw() {
  if (pid_ > 0 && frozen_ && kill(target(), SIGCONT) == 0) frozen_ = false;
}

void Child_server::detach() {
  pid_ = -1;
  frozen_ = false;
}

}  // namespace test_support
