// quarn-host as a child process of a test: started with pipes or on a
// pseudo-terminal, read with bounded waits, stopped by its PID.
#ifndef QUARN_TESTS_HOST_HOST_PROCESS_H
#define QUARN_TESTS_HOST_HOST_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn_test {

// Long enough for a slow or sanitized build; reached only when the host
// hangs or never prints what is awaited.
constexpr std::chrono::seconds WAIT_LIMIT{20};

// Output read from one descriptor, and how far a test has looked at it.
struct Stream {
  int fd = -1;
  std::string seen;
  std::size_t checked = 0;
  bool ended = false;

  // Reads until `want` appears after what earlier calls matched; false when
  // the output ends or WAIT_LIMIT passes first.
  bool wait_for(std::string_view want) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (true) {
      std::size_t at = seen.find(want, checked);
      if (at != std::string::npos) {
        checked = at + want.size();
        return true;
      }
      if (ended || !read_some(deadline)) return false;
    }
  }
  // Reads everything until the end of output; false when `limit` passes.
  bool drain(std::chrono::seconds limit = WAIT_LIMIT) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended)
      if (!read_some(deadline)) return ended;
    return true;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {  // a terminal's master reads EIO once the host is gone
      ended = true;
      return true;
    }
    seen.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
};

struct Exit {
  int status = -1;      // exit status, -1 when killed or not ended in time
  long max_rss_kb = 0;  // the child's peak resident set
};

class Host_process {
 public:
  // quarn-host `args` with standard input from a pipe (input_file empty) or
  // from a file, and output and errors into pipes. SIGPIPE is ignored in the
  // child, so that a write to a closed pipe fails instead of killing it.
  static Host_process with_pipes(const std::vector<std::string> &args,
                                 const std::string &input_file = "") {
    Host_process p;
    const Command command(args, {});
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
      std::abort();
    p.pid_ = fork();
    if (p.pid_ == 0) {
      int source =
          input_file.empty() ? in[0] : open(input_file.c_str(), O_RDONLY);
      if (source < 0 || dup2(source, 0) < 0) _exit(126);
      signal(SIGPIPE, SIG_IGN);
      dup2(out[1], 1);
      dup2(err[1], 2);
      command.exec();
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    p.input_ = in[1];
    p.out.fd = out[0];
    p.err.fd = err[0];
    return p;
  }

  // quarn-host `args` on a new pseudo-terminal of 80x24, with HOME set to
  // `home`; `out` reads everything the terminal shows.
  static Host_process on_terminal(const std::vector<std::string> &args,
                                  const std::string &home) {
    Host_process p;
    const Command command(args, {"HOME=" + home, "TERM=xterm"});
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    p.pid_ = forkpty(&master, nullptr, nullptr, &size);
    if (p.pid_ == 0) command.exec();
    if (p.pid_ < 0) std::abort();
    p.input_ = master;
    p.out.fd = master;
    p.terminal_ = true;
    return p;
  }

  Host_process(Host_process &&other) noexcept { *this = std::move(other); }
  Host_process &operator=(Host_process &&other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(input_, other.input_);
    std::swap(terminal_, other.terminal_);
    std::swap(out, other.out);
    std::swap(err, other.err);
    return *this;
  }
  ~Host_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0 && !terminal_) close(input_);
    if (out.fd >= 0) close(out.fd);
    if (err.fd >= 0) close(err.fd);
  }

  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t put = write(input_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  // Ends standard input (pipes only).
  void close_input() {
    if (terminal_ || input_ < 0) return;
    close(input_);
    input_ = -1;
  }
  // Waits for the host to end by itself, `limit` at most; after that it is
  // killed and the status is -1.
  Exit wait_exit(std::chrono::seconds limit = WAIT_LIMIT) {
    Exit e;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    rusage usage{};
    while (pid_ > 0) {
      pid_t got = wait4(pid_, &raw, WNOHANG, &usage);
      if (got == pid_) {
        pid_ = -1;
        e.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        e.max_rss_kb = usage.ru_maxrss;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return e;
  }

  // Stops reading standard output: the host's next write to it fails.
  void close_output() {
    if (terminal_ || out.fd < 0) return;
    close(out.fd);
    out.fd = -1;
    out.ended = true;
  }

  pid_t pid() const { return pid_; }

  Stream out, err;

 private:
  Host_process() = default;

  // quarn-host's command line and environment (this process's, with
  // `settings` "NAME=value" in place of its own NAME), made before the fork:
  // the child of a process that may run threads calls only async-signal-safe
  // functions.
  class Command {
   public:
    Command(const std::vector<std::string> &args,
            const std::vector<std::string> &settings) {
      argv_text_.push_back(QUARN_HOST_BIN);
      argv_text_.insert(argv_text_.end(), args.begin(), args.end());
      for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = false;
        for (const std::string &setting : settings)
          replaced =
              replaced || setting.compare(0, setting.find('='), name) == 0;
        if (!replaced) envp_text_.emplace_back(*entry);
      }
      envp_text_.insert(envp_text_.end(), settings.begin(), settings.end());
      for (std::string &a : argv_text_) argv_.push_back(a.data());
      argv_.push_back(nullptr);
      for (std::string &e : envp_text_) envp_.push_back(e.data());
      envp_.push_back(nullptr);
    }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    [[noreturn]] void exec() const {
      execve(argv_[0], argv_.data(), envp_.data());
      _exit(127);
    }

   private:
    std::vector<std::string> argv_text_, envp_text_;
    std::vector<char *> argv_, envp_;
  };

  pid_t pid_ = -1;
  int input_ = -1;
  bool terminal_ = false;
};

}  // namespace quarn_test

#endif
