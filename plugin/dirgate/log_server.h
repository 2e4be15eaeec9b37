/* Logger_server: every diagnostic of dirgate goes through a logger, to the
 * host's error log. The plug-in's entry makes the one instance and hands it
 * to every part that logs; the parts never look for a logger themselves.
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
 * Every line carries the component "plugin:dirgate" and the text
 * "Plugin dirgate reported: '<expanded template>'", cut at 8191 bytes with a
 * trailing " <...>". Logging never fails its caller: without the host's
 * logging services nothing is written.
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

/* The kind of a message. Scoped, so that the names cannot meet <syslog.h>'s
 * LOG_WARNING, LOG_INFO and LOG_DEBUG macros. */
enum class Log_level { ERROR, WARNING, INFO, DEBUG };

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

  /* Writes message `number` of kind `kind` with the template's arguments. */
  template <Log_level kind, typename... Args>
  void log(int number, Args... args) {
    static_assert(
        ((std::is_same_v<Args, const char *> || std::is_same_v<Args, char *> ||
          std::is_same_v<Args, int>)&&...),
        "log arguments are C texts or ints");
    if (!writes(kind)) return;
    write(kind, number, args...);
  }

  /* Whether a message of `kind` is written at the current level. */
  bool writes(Log_level kind) const;

 private:
  void write(Log_level kind, int number, ...);

  std::atomic<int> level_;
  registry_service *registry_ = nullptr;
  log_builtins_service *log_service_ = nullptr;
  log_builtins_string_service *string_service_ = nullptr;
};

#endif
