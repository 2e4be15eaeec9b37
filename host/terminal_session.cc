#include "terminal_session.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "statement_reader.h"
#include "text.h"

namespace quarn {
namespace {

constexpr const char *PROMPT = "quarn> ";
constexpr const char *CONTINUATION_PROMPT = "    -> ";
constexpr int HISTORY_ENTRIES = 1000;

// SIGINT is taken by one thread of the session's own, which writes a byte
// here; the loop below sees it through poll, also when it arrives just
// before poll is entered.
int interrupt_pipe[2] = {-1, -1};

// The line editor hands a finished line (or nullptr at end of input) to a
// plain function; it is collected here and dealt with outside the editor.
struct Delivered_line {
  bool ready = false;
  std::optional<std::string> text;  // nullopt: end of input
};
Delivered_line delivered;

void on_line(char *line) {
  delivered.ready = true;
  if (line == nullptr) {
    delivered.text.reset();
    return;
  }
  delivered.text = line;
  std::free(line);  // the editor's copy, the callee's to free
}

bool may_hold_password(const std::string &entry) {
  std::string l = lower(entry);
  for (const char *word : {"identified", "password", "pwd"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

// quit or exit, alone on a line (a ';' after it allowed), ends the session.
bool is_quit(std::string_view line) {
  auto blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && (blank(line.back()) || line.back() == ';'))
    line.remove_suffix(1);
  std::string word = lower(line);
  return word == "quit" || word == "exit";
}

// While the session runs SIGINT is blocked in every other thread (the
// statement's, and every thread a plug-in starts, which inherits the mask),
// and one thread of the session's own waits for it with sigwait. So a signal
// never interrupts a call in the middle of a statement (a directory call
// would fail with EINTR and change the login's outcome): the statement
// finishes, then the loop sees the byte and prompts anew.
class Interrupt_catcher {
 public:
  Interrupt_catcher() {
    if (pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &saved_mask_);
    // Named so that a look at the process's threads tells it apart (it is
    // the one that takes SIGINT, while in sigwait).
    waiter_ = std::thread([this, interrupt] {
      pthread_setname_np(pthread_self(), "quarn-sigint");
      int signal = 0;
      while (sigwait(&interrupt, &signal) == 0 && !stopping_.load()) {
        char byte = 1;
        ssize_t ignored = write(interrupt_pipe[1], &byte, 1);
        (void)ignored;
      }
    });
  }
  ~Interrupt_catcher() {
    stopping_.store(true);
    // Wakes the waiting thread (SIGINT is blocked there, so sigwait takes it).
    pthread_kill(waiter_.native_handle(), SIGINT);
    waiter_.join();
    // A SIGINT that came meanwhile is dropped before the mask is restored,
    // as the session has ended.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGINT) == 1) {
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      int signal = 0;
      sigwait(&interrupt, &signal);
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    close(interrupt_pipe[0]);
    close(interrupt_pipe[1]);
    interrupt_pipe[0] = interrupt_pipe[1] = -1;
  }
  Interrupt_catcher(const Interrupt_catcher &) = delete;
  Interrupt_catcher &operator=(const Interrupt_catcher &) = delete;

  // Whether SIGINT came since the last call.
  static bool take() {
    char bytes[64];
    bool any = false;
    while (read(interrupt_pipe[0], bytes, sizeof bytes) > 0) any = true;
    return any;
  }

 private:
  sigset_t saved_mask_{};
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

void save_history(const std::string &file) {
  // The file is made private before anything is written to it.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  close(fd);
  write_history(file.c_str());
}

}  // namespace

std::string default_history_file() {
  const char *home = std::getenv("HOME");
  passwd account{};
  std::vector<char> strings(16384);  // the account's texts
  if (home == nullptr || *home == '\0') {
    passwd *entry = nullptr;
    if (getpwuid_r(getuid(), &account, strings.data(), strings.size(),
                   &entry) != 0 ||
        entry == nullptr || entry->pw_dir == nullptr)
      return "";
    home = entry->pw_dir;
  }
  return std::string(home) + "/.quarn_history";
}

void run_terminal_session(Script_runner &runner,
                          const std::string &history_file) {
  Interrupt_catcher interrupts;
  // The editor's own signal handlers would pass SIGINT on to the whole
  // process group; the session handles it.
  rl_catch_signals = 0;
  rl_readline_name = "quarn";
  rl_instream = stdin;
  rl_outstream = stdout;
  using_history();
  stifle_history(HISTORY_ENTRIES);
  if (!history_file.empty()) read_history(history_file.c_str());

  Statement_reader reader;
  std::string entry;  // the lines of the statements being typed
  auto prompt = [&] {
    return reader.incomplete() ? CONTINUATION_PROMPT : PROMPT;
  };
  rl_callback_handler_install(PROMPT, on_line);
  while (true) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0},
                         {interrupt_pipe[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Interrupt_catcher::take()) {
      reader.clear();
      entry.clear();
      rl_callback_handler_remove();
      std::cout << "^C\n" << std::flush;
      rl_callback_handler_install(prompt(), on_line);
      continue;
    }
    const short events = watched[0].revents;
    if ((events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    if (events & POLLIN) rl_callback_read_char();
    if (!delivered.ready) {
      // A terminal that hung up stays readable without giving a byte.
      if (events & (POLLHUP | POLLERR | POLLNVAL)) break;
      continue;
    }
    delivered.ready = false;
    // Output of the statements goes to a terminal in its usual mode, and
    // the prompt is drawn anew after it.
    rl_callback_handler_remove();
    if (!delivered.text) {
      std::cout << "\n";
      break;
    }
    const std::string &line = *delivered.text;
    if (!reader.incomplete() && is_quit(line)) break;
    entry += entry.empty() ? line : " " + line;
    reader.feed(line);
    reader.feed("\n");
    runner.run_complete(reader);
    if (runner.output_lost()) break;
    if (!reader.incomplete()) {
      bool blank = std::all_of(entry.begin(), entry.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c));
      });
      if (!blank && !may_hold_password(entry)) add_history(entry.c_str());
      entry.clear();
    }
    rl_callback_handler_install(prompt(), on_line);
  }
  rl_callback_handler_remove();
  std::cout.flush();
  if (!history_file.empty()) save_history(history_file);
}

}  // namespace quarn
