// The logger (log_server.h): the host's logging services, and how a line
// is built and written.
#include "log_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/log.h"
#include "host/plugin.h"
#include "host/services.h"

namespace dirgate {

namespace {

constexpr std::size_t MESSAGE_BUFFER_SIZE = 8192;
constexpr const char CUT_MARK[] = " <...>";
constexpr const char PREFIX[] = "Plugin dirgate reported";

/* The host's priority of each kind, in Log_level's order. */
constexpr int PRIORITIES[] = {
    QUARN_LOG_PRIO_ERROR,        // ERROR
    QUARN_LOG_PRIO_WARNING,      // WARNING
    QUARN_LOG_PRIO_INFORMATION,  // INFO
    QUARN_LOG_PRIO_INFORMATION,  // DEBUG
};
static_assert(std::size(PRIORITIES) ==
              static_cast<std::size_t>(Log_level::DEBUG) + 1);

int priority_of(Log_level kind) {
  return PRIORITIES[static_cast<std::size_t>(kind)];
}

/* The file name after its last '/': the compiler names a source by the
 * path it was given, which says where the tree was built. */
const char *base_name(const char *path) {
  if (path == nullptr) return "";
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

Logger_server::Logger_server(int initial_level) : level_(initial_level) {
  registry_bootstrap_service *bootstrap = plugin_registry_service;
  if (bootstrap == nullptr || bootstrap->acquire == nullptr) return;
  registry_service *registry = bootstrap->acquire();
  if (registry == nullptr) return;

  service_handle log_handle = nullptr;
  service_handle string_handle = nullptr;
  bool have_log =
      registry->acquire(QUARN_SERVICE_LOG_BUILTINS, &log_handle) == 0 &&
      log_handle != nullptr;
  // Tried only once the log service is held, so a failure here leaves at most that one handle to
  // release.
  bool have_string = have_log &&
                     registry->acquire(QUARN_SERVICE_LOG_BUILTINS_STRING,
                                       &string_handle) == 0 &&
                     string_handle != nullptr;
  if (have_log && have_string) {
    registry_ = registry;
    log_service_ = static_cast<log_builtins_service *>(log_handle);
    string_service_ = static_cast<log_builtins_string_service *>(string_handle);
    return;
  }
  // Either both services or none: a half-acquired set is given back.
  if (have_log) registry->release(log_handle);
  if (bootstrap->release != nullptr) bootstrap->release(registry);
}

Logger_server::~Logger_server() {
  if (registry_ != nullptr) {
    // The services go back through the registry, so the registry itself must be released last.
    if (string_service_ != nullptr) registry_->release(string_service_);
    if (log_service_ != nullptr) registry_->release(log_service_);
    registry_bootstrap_service *bootstrap = plugin_registry_service;
    if (bootstrap != nullptr && bootstrap->release != nullptr)
      bootstrap->release(registry_);
  }
  registry_ = nullptr;
  log_service_ = nullptr;
  string_service_ = nullptr;
}

bool Logger_server::writes(Log_level kind) const {
  if (log_service_ == nullptr || string_service_ == nullptr) return false;
  int level = get_level();
  switch (kind) {
    case Log_level::ERROR:
      return level > 1;
    case Log_level::WARNING:
      return level >= 3;
    case Log_level::INFO:
      return level >= 4;
    case Log_level::DEBUG:
      return level >= 5;
  }
  return false;
}

void Logger_server::write(Log_level kind, const Log_place &where, int number,
                          ...) {
  log_line *line = log_service_->line_init();
  if (line == nullptr) return;
  char *buffer =
      static_cast<char *>(string_service_->malloc(MESSAGE_BUFFER_SIZE));
  if (buffer == nullptr) {
    log_service_->line_exit(line);
    return;
  }

  log_service_->line_item_set_int(line, QUARN_LOG_ITEM_PRIORITY,
                                  priority_of(kind));
  log_service_->line_item_set_int(line, QUARN_LOG_ITEM_SQL_ERRCODE, number);
  log_service_->line_item_set_str(line, QUARN_LOG_ITEM_COMPONENT,
                                  "plugin:dirgate");
  log_service_->line_item_set_int(line, QUARN_LOG_ITEM_SRC_LINE, where.line);
  log_service_->line_item_set_str(line, QUARN_LOG_ITEM_SRC_FILE,
                                  base_name(where.file));
  log_service_->line_item_set_str(line, QUARN_LOG_ITEM_SRC_FUNC,
                                  where.function);

  const char *message_template = log_service_->errmsg_by_errcode(number);
  if (message_template == nullptr || message_template[0] == '\0')
    message_template = "invalid error code";

  // The template goes between quotes after the prefix; the arguments are then
  // substituted into the quoted form. A '%' in the prefix would need doubling,
  // and it has none. Nothing here allocates, so that a line can still be
  // written when memory is exhausted (what a caught std::bad_alloc reports).
  char quoted[MESSAGE_BUFFER_SIZE];
  std::snprintf(quoted, sizeof quoted, "%s: '%s'", PREFIX, message_template);

  va_list args;
  va_start(args, number);
  std::size_t full_length =
      string_service_->substitutev(buffer, MESSAGE_BUFFER_SIZE, quoted, args);
  va_end(args);
  if (full_length >= MESSAGE_BUFFER_SIZE) {
    // Keep 8191 bytes, the last six of them the cut mark.
    constexpr std::size_t keep = MESSAGE_BUFFER_SIZE - 1;
    std::memcpy(buffer + keep - (sizeof CUT_MARK - 1), CUT_MARK,
                sizeof CUT_MARK - 1);
    buffer[keep] = '\0';
  }

  if (log_service_->line_item_set_message(line, buffer) != 0)
    string_service_->free(buffer);
  log_service_->line_submit(line);
  log_service_->line_exit(line);
}

}  // namespace dirgate
