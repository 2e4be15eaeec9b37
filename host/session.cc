#include "session.h"

#include <cstdarg>
#include <cstdio>

#include "message_catalogue.h"

namespace {
thread_local THD *current_thd = nullptr;

// Given for a number the catalogue lacks; has no conversions, so using it as
// a format with any arguments is safe.
const char UNKNOWN_MESSAGE[] =
    "Unknown message number (no text in the host's catalogue)";
}  // namespace

void THD::push_warning(int level, unsigned int code, std::string text) {
  quarn::Instrumented_lock_guard guard(mutex_);
  warnings_.push_back({level, code, std::move(text)});
}

std::vector<THD::Warning> THD::warnings() const {
  quarn::Instrumented_lock_guard guard(mutex_);
  return warnings_;
}

void THD::clear_warnings() {
  quarn::Instrumented_lock_guard guard(mutex_);
  warnings_.clear();
}

namespace quarn {

Current_session::Current_session(THD *thd) : previous_(current_thd) {
  current_thd = thd;
}
Current_session::~Current_session() { current_thd = previous_; }

const char *warning_level_name(int level) {
  switch (level) {
    case QUARN_WARN_LEVEL_NOTE:
      return "Note";
    case QUARN_WARN_LEVEL_ERROR:
      return "Error";
    default:
      return "Warning";
  }
}

}  // namespace quarn

extern "C" {

THD *_current_thd_noinline(void) { return current_thd; }

security_context *thd_security_context(THD *thd) {
  return thd == nullptr ? nullptr : &thd->context;
}

// The host has one language, so both give the same template.
const char *ER_DEFAULT(int code) {
  const char *text = quarn::message_template(code);
  return text != nullptr ? text : UNKNOWN_MESSAGE;
}

const char *ER_THD(THD *, int code) { return ER_DEFAULT(code); }

void push_warning_printf(THD *thd, int level, unsigned int code,
                         const char *format, ...) {
  if (thd == nullptr) thd = current_thd;
  if (thd == nullptr || format == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  thd->push_warning(level, code, text);
}

// Opaque to plug-ins; only its address is used.
struct charset_info {
  const char *name;
};
static const charset_info utf8mb4_info = {"utf8mb4"};
const charset_info *system_charset_info = &utf8mb4_info;

}  // extern "C"
