/*
 * Wraps POSIX calls for files, accounts, child processes and sockets, mostly reporting failure as
 * an empty string, false or -1. run_program forks a child, feeds it through a pipe and passes its
 * pid to wait_child, which reaps it within the time limit. own_sockets_to examines this process's
 * descriptors through /proc. No state is kept between calls.
 */
#include "process_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

std::string make_temp_folder(const std::string &prefix, std::string *error) {
  // An empty TMPDIR counts as unset.
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                        "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy; pattern
  // stays intact for the error message.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    *error = "mkdtemp " + pattern + ": " + error_text(errno);
    return {};
  }
  return buffer.data();
}

std::string error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns either `buffer` or a static message.
  return strerror_r(error, buffer, sizeof buffer);
}

bool find_account(const std::string &user, Account *account) {
  std::vector<char> strings(16384);  // the entries' texts
  passwd entry{};
  passwd *found = nullptr;
  if (getpwnam_r(user.c_str(), &entry, strings.data(), strings.size(),
                 &found) != 0 ||
      found == nullptr)
    return false;
  // The names in entry point into strings, so they are copied before the group lookup reuses that
  // buffer. If that lookup fails, *account is already partly filled.
  account->uid = entry.pw_uid;
  account->gid = entry.pw_gid;
  account->user = entry.pw_name;
  group primary{};
  group *primary_found = nullptr;
  if (getgrgid_r(entry.pw_gid, &primary, strings.data(), strings.size(),
                 &primary_found) != 0 ||
      primary_found == nullptr)
    return false;
  account->group = primary.gr_name;
  return true;
}

bool executable(const char *path) { return access(path, X_OK) == 0; }

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  // The mode applies only to a newly created file, less the umask; an existing file keeps its
  // permissions.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  // One write may take only part of the text, so the loop resumes at done.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts too.
  return close(fd) == 0;
}

std::string read_tail(const std::string &path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // With bytes 2000, a file of 5000 bytes is returned from offset 3000 on.
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // The child is polled before the deadline is tested, so even a zero limit catches one that has
    // already ended. Death by a signal gives -1.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie remains.
  waitpid(pid, &status, 0);
  return -1;
}

int run_program(const std::vector<std::string> &args, const std::string &log,
                std::chrono::milliseconds limit, const std::string &input) {
  // Built before the fork, because allocating in the child could hang on a lock another thread
  // held. The pointers refer to the strings in args.
  std::vector<char *> argv;
  for (const std::string &arg : args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  int in[2];
  // Close-on-exec matters for the write end: a copy left open in the child would keep its input
  // from ever reaching end of file. The descriptor made by dup2 does not inherit the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in[0], 0);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit avoids running the parent's exit handlers or flushing
    // its buffered output a second time.
    _exit(127);
  }
  close(in[0]);
  // The input is small (well below a pipe's buffer), so writing never
  // blocks on a child that does not read. A child that exits early must not
  // end this process with SIGPIPE: the signal is held for this thread while
  // writing and a pending one is taken away.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    // A child that stops reading is not an error here; its exit status decides the result.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  timespec no_wait = {0, 0};
  // Must precede restoring the mask, as a SIGPIPE still pending would be delivered on unblocking.
  while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return wait_child(pid, limit);
}

int own_sockets_to(int port, bool any_state) {
  int count = 0;
  std::error_code ignored;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    std::string target = std::filesystem::read_symlink(entry, ignored);
    if (target.rfind("socket:[", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Listening and unconnected sockets have no peer and drop out here.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
      continue;
    // Stays -1 for other families, such as Unix sockets, so they match no real port.
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
      peer_port =
          ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
    if (peer_port != port) continue;
    tcp_info info{};
    socklen_t info_length = sizeof info;
    if (any_state ||
        (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED))
      ++count;
  }
  return count;
}

}  // namespace test_support
