/* Logger_server: every diagnostic of dirgate goes through a logger, to the
 * host's error log. The running state (plugin_state.h) owns the one
 * instance and the edge hands it to every part that logs; the parts never
 * look for a logger themselves.
 *
 * A caller names a message by its number in the host's message catalogue and
 * passes the template's arguments: texts as `const char *` (`%s`) and
 * integers as `int` (`%d`). The kind, fixed at the call site, decides whether
 * the line is written at the current level (log_status) and with which
 * priority:
 *
 *   kind                written when level is   host priority
 *   Log_level::ERROR    greater than 1          error
 *   Log_level::WARNING  3 or more               warning
 *   Log_level::INFO     4 or more               information
 *   Log_level::DEBUG    5 or more               information
 *
 * Every line carries the component "plugin:dirgate", the place of the call
 * that named its message (the file's base name, the line and the function)
 * and the text "Plugin dirgate reported: '<expanded template>'", cut at 8191
 * bytes with a trailing " <...>". Logging never fails its caller: without
 * the host's logging services nothing is written.
 *
 * Thread-safety: log() and set_level() may be called from any thread at once.
 */
#ifndef DIRGATE_LOG_SERVER_H
#define DIRGATE_LOG_SERVER_H

#include <atomic>
#include <type_traits>

#include "host/plugin.h"

struct registry_service;
struct registry_bootstrap_service;
struct log_builtins_service;
struct log_builtins_string_service;
/* The host's service bootstrap, set by the host before the plug-in's init;
 * defined with the plug-in's declaration. */
extern "C" QUARN_EXPORT registry_bootstrap_service *plugin_registry_service;

namespace dirgate {

/* The kind of a message. Scoped, so that the names cannot meet <syslog.h>'s
 * LOG_WARNING, LOG_INFO and LOG_DEBUG macros. */
enum class Log_level { ERROR, WARNING, INFO, DEBUG };

/* Where a line is logged from: the source file (as the compiler names it),
 * the line and the function of a call. current() is the place of the call
 * it appears in; as a default argument, the place of the call that left the
 * argument out. It is made from the compilers' built-ins rather than
 * std::source_location, which clang 14 cannot build from libstdc++. The
 * texts are literals of the program: nothing to free, valid for ever. */
struct Log_place {
  static constexpr Log_place current(
      const char *file = __builtin_FILE(), unsigned int line = __builtin_LINE(),
      const char *function = __builtin_FUNCTION()) {
    return Log_place{file, line, function};
  }

  const char *file;
  unsigned int line;
  const char *function;
};

/* A message number and the place of the call that names it. The number
 * converts implicitly, and the conversion records its own place, which is
 * the caller's: `logger.log<Log_level::INFO>(11754, name)` logs the line of
 * that call. A helper that logs on behalf of its caller takes a Log_message
 * (or a Log_place) itself and hands it on, so that the line names the
 * helper's caller and not the helper. */
struct Log_message {
  // Not explicit: a bare number is the form every call site writes.
  Log_message(int number, Log_place where = Log_place::current())
      : number(number), where(where) {}

  int number;
  Log_place where;
};

class Logger_server {
 public:
  /* Acquires the host's logging services through plugin_registry_service. */
  explicit Logger_server(int initial_level);
  /* Releases the services. */
  ~Logger_server();
  Logger_server(const Logger_server &) = delete;
  Logger_server &operator=(const Logger_server &) = delete;

  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int get_level() const { return level_.load(std::memory_order_relaxed); }

  /* Writes `message` of kind `kind` with the template's arguments, as
   * logged from the message's place. */
  template <Log_level kind, typename... Args>
  void log(Log_message message, Args... args) {
    static_assert(
        ((std::is_same_v<Args, const char *> || std::is_same_v<Args, char *> ||
          std::is_same_v<Args, int>)&&...),
        "log arguments are C texts or ints");
    if (!writes(kind)) return;
    write(kind, message.where, message.number, args...);
  }

  /* The same for a message of one text argument whose kind is chosen at
   * run time. */
  void log_text(Log_level kind, Log_message message, const char *text) {
    if (writes(kind)) write(kind, message.where, message.number, text);
  }

  /* Whether a message of `kind` is written at the current level. */
  bool writes(Log_level kind) const;

 private:
  /* The number is the last named parameter: the arguments follow it. */
  void write(Log_level kind, const Log_place &where, int number, ...);

  std::atomic<int> level_;
  registry_service *registry_ = nullptr;
  log_builtins_service *log_service_ = nullptr;
  log_builtins_string_service *string_service_ = nullptr;
};

}  // namespace dirgate

#endif
