/*
 * Collects log entries from the host and its plug-ins into one process-wide list and copies each
 * as a text line to the destinations that are switched on. Entries arrive by three routes: the
 * host's own shorthand, a line object that a plug-in fills item by item through the builtins table
 * and then submits, and the variadic log_message. All three end in Error_log::write, which stamps,
 * formats and stores the entry, with one mutex guarding the list and the destinations. The string
 * table supplies the allocation and formatting that plug-ins use to build a message.
 */
#include "error_log.h"

#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <new>

#include "host/log.h"
#include "message_catalogue.h"

namespace quarn {
namespace {

long long now_usec() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch())
      .count();
}

// Any value other than the error and warning priorities reads as INFO.
const char *priority_word(int priority) {
  switch (priority) {
    case QUARN_LOG_PRIO_ERROR:
      return "ERROR";
    case QUARN_LOG_PRIO_WARNING:
      return "WARNING";
    default:
      return "INFO";
  }
}

// vsnprintf into a std::string of any length.
std::string expand(const char *format, va_list args) {
  if (format == nullptr) return {};
  char small[512];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it works on a copy and leaves `args` fresh
  // for the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return "(message could not be formatted)";
  // `n` leaves out the closing zero byte: 511 characters still fit the small buffer, while 512
  // need a second pass into 513 bytes, trimmed back to 512 afterwards.
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Error_log &Error_log::instance() {
  static Error_log *log = new Error_log();
  return *log;
}

bool Error_log::set_destinations(const std::string &file, bool to_stderr,
                                 bool to_syslog) {
  Instrumented_lock_guard guard(mutex_);
  // The old file is closed before the new one is tried, so when opening fails the log has no file
  // at all, though the standard error and system log settings already apply.
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  to_stderr_ = to_stderr;
  if (to_syslog && !to_syslog_) openlog("quarn-host", LOG_PID, LOG_USER);
  if (!to_syslog && to_syslog_) closelog();
  to_syslog_ = to_syslog;
  if (file.empty()) return true;
  file_ = std::fopen(file.c_str(), "a");
  return file_ != nullptr;
}

std::string Error_log::format(const Log_entry &entry) {
  // Splits microseconds into whole seconds and a remainder: 1500000 gives 1 and 500000, printed as
  // 1970-01-01T00:00:01.500000Z. The time is UTC, hence the Z.
  std::time_t seconds = static_cast<std::time_t>(entry.time_usec / 1000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec,
                entry.time_usec % 1000000);
  std::string line = stamp;
  line += " [";
  line += priority_word(entry.priority);
  line += "] [" + std::to_string(entry.code) + "]";
  if (!entry.component.empty()) line += " [" + entry.component + "]";
  line += " " + entry.text;
  return line;
}

void Error_log::write(Log_entry entry) {
  // Stamping and formatting happen before the lock is taken, which keeps the lock short; entries
  // written by several threads at once may therefore be stored slightly out of time order.
  if (entry.time_usec == 0) entry.time_usec = now_usec();
  std::string line = format(entry);
  Instrumented_lock_guard guard(mutex_);
  if (to_stderr_) std::fprintf(stderr, "%s\n", line.c_str());
  if (to_syslog_) {
    // The time stamp is the line's first field, up to the first blank.
    std::size_t after_stamp = line.find(' ') + 1;
    int level = entry.priority == QUARN_LOG_PRIO_ERROR     ? LOG_ERR
                : entry.priority == QUARN_LOG_PRIO_WARNING ? LOG_WARNING
                                                           : LOG_INFO;
    // Passed as an argument and not as the format, so a percent sign in a message is printed as it
    // stands.
    syslog(level, "%s", line.c_str() + after_stamp);
  }
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", line.c_str());
    // Flushed line by line, so that a line is not left in the stdio buffer if the process dies
    // right after.
    std::fflush(file_);
  }
  entries_.push_back(std::move(entry));
}

void Error_log::host_line(int priority, const std::string &text) {
  Log_entry e;
  e.priority = priority;
  e.component = "host";
  e.text = text;
  write(std::move(e));
}

std::vector<Log_entry> Error_log::snapshot() const {
  Instrumented_lock_guard guard(mutex_);
  return entries_;
}

// Empties only the list in memory; the destinations and what they already received stay.
void Error_log::clear() {
  Instrumented_lock_guard guard(mutex_);
  entries_.clear();
}

}  // namespace quarn

// A line being built through the builtins service.
struct log_line {
  quarn::Log_entry entry;
  char *message = nullptr;  // from the string service's malloc; owned
  // Tells a priority the plug-in chose from the entry's default, which line_submit replaces with
  // ERROR.
  bool priority_set = false;
};

namespace quarn {
namespace {

// Out of memory gives null instead of an exception crossing into the plug-in. The other line
// functions accept that null: the setters and the submit return 1, and line_exit does nothing.
log_line *line_init() { return new (std::nothrow) log_line(); }

void line_exit(log_line *line) {
  if (line == nullptr) return;
  std::free(line->message);
  delete line;
}

int line_item_set_int(log_line *line, int key, long long value) {
  if (line == nullptr) return 1;
  switch (key) {
    case QUARN_LOG_ITEM_PRIORITY:
      line->entry.priority = static_cast<int>(value);
      line->priority_set = true;
      return 0;
    case QUARN_LOG_ITEM_SQL_ERRCODE:
      line->entry.code = static_cast<int>(value);
      return 0;
    case QUARN_LOG_ITEM_SRC_LINE:
      line->entry.source_line = static_cast<int>(value);
      return 0;
    default:
      return 1;
  }
}

int line_item_set_str(log_line *line, int key, const char *value) {
  if (line == nullptr) return 1;
  std::string text = value ? value : "";
  switch (key) {
    case QUARN_LOG_ITEM_COMPONENT:
      line->entry.component = text;
      return 0;
    case QUARN_LOG_ITEM_SUBSYSTEM:
      line->entry.subsystem = text;
      return 0;
    case QUARN_LOG_ITEM_SRC_FILE:
      line->entry.source_file = text;
      return 0;
    case QUARN_LOG_ITEM_SRC_FUNC:
      line->entry.function = text;
      return 0;
    default:
      return 1;
  }
}

// On success the line owns `buffer` and has freed any earlier message, so the buffer must come
// from string_malloc. On failure the buffer remains the caller's.
int line_item_set_message(log_line *line, char *buffer) {
  if (line == nullptr || buffer == nullptr) return 1;
  std::free(line->message);
  line->message = buffer;
  return 0;
}

const char *errmsg_by_errcode(int code) { return message_template(code); }

int line_submit(log_line *line) {
  if (line == nullptr) return 1;
  // Works on a copy, so submitting does not use up the line: the plug-in still has to end it with
  // line_exit.
  Log_entry e = line->entry;
  if (!line->priority_set) e.priority = QUARN_LOG_PRIO_ERROR;
  if (line->message != nullptr) e.text = line->message;
  Error_log::instance().write(std::move(e));
  return 0;
}

// malloc(0) may return null, so one byte is asked for instead and null means only that memory ran
// out.
void *string_malloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void string_free(void *ptr) { std::free(ptr); }

// Returns the full length the text needs, even when it was cut: 'abcdef' with n = 4 stores 'abc'
// and returns 6. With n = 0 it only measures. A formatting error gives 0.
size_t substitutev(char *to, size_t n, const char *format, va_list args) {
  if (format == nullptr) {
    if (to != nullptr && n > 0) to[0] = '\0';
    return 0;
  }
  int needed = std::vsnprintf(n > 0 ? to : nullptr, n, format, args);
  return needed < 0 ? 0 : static_cast<size_t>(needed);
}

// Filled by position, so the order here must follow the members of the service structure.
log_builtins_service builtins = {line_init,
                                 line_exit,
                                 line_item_set_int,
                                 line_item_set_str,
                                 line_item_set_message,
                                 errmsg_by_errcode,
                                 line_submit};
log_builtins_string_service builtins_string = {string_malloc, string_free,
                                               substitutev};

}  // namespace

log_builtins_service *log_builtins_table() { return &builtins; }
log_builtins_string_service *log_builtins_string_table() {
  return &builtins_string;
}

}  // namespace quarn

// Key/value pairs; the message item comes last with its format and
// arguments. An unknown key ends the walk (its value's type is unknown), and
// the line is written with what was read and a note.
extern "C" int log_message(int log_type, ...) {
  if (log_type != QUARN_LOG_TYPE_ERROR) return 1;
  quarn::Log_entry e;
  e.priority = QUARN_LOG_PRIO_ERROR;
  va_list args;
  va_start(args, log_type);
  bool done = false;
  // The limit of 64 items ends the walk even when the arguments hold no message item.
  for (int items = 0; items < 64 && !done; ++items) {
    int key = va_arg(args, int);
    switch (key) {
      case QUARN_LOG_ITEM_PRIORITY:
        // Each value must be fetched with the type the caller passed for that key; a wrong type
        // would put every later read out of step.
        e.priority = va_arg(args, int);
        break;
      case QUARN_LOG_ITEM_SQL_ERRCODE:
        e.code = va_arg(args, int);
        break;
      case QUARN_LOG_ITEM_SRC_LINE:
        e.source_line = va_arg(args, int);
        break;
      case QUARN_LOG_ITEM_SRC_FILE:
      case QUARN_LOG_ITEM_SRC_FUNC:
      case QUARN_LOG_ITEM_SUBSYSTEM:
      case QUARN_LOG_ITEM_COMPONENT: {
        const char *v = va_arg(args, const char *);
        std::string text = v ? v : "";
        if (key == QUARN_LOG_ITEM_SRC_FILE)
          e.source_file = text;
        else if (key == QUARN_LOG_ITEM_SRC_FUNC)
          e.function = text;
        else if (key == QUARN_LOG_ITEM_SUBSYSTEM)
          e.subsystem = text;
        else
          e.component = text;
        break;
      }
      case QUARN_LOG_ITEM_MESSAGE: {
        const char *format = va_arg(args, const char *);
        // The format's own arguments follow it directly, so the rest of the list goes to expand.
        // After that the list may not be read further, which is why the message item ends the
        // loop.
        e.text = quarn::expand(format, args);
        done = true;
        break;
      }
      default:
        e.text = "(log line with unknown item key " + std::to_string(key) + ")";
        done = true;
        break;
    }
  }
  va_end(args);
  quarn::Error_log::instance().write(std::move(e));
  return 0;
}
