/* The host's error log.
 *
 * Two ways in:
 *  - log_message(): one call that writes one line, for occasional entries:
 *      log_message(QUARN_LOG_TYPE_ERROR,
 *                  QUARN_LOG_ITEM_PRIORITY, (int)QUARN_LOG_PRIO_ERROR,
 *                  QUARN_LOG_ITEM_SUBSYSTEM, (const char *)nullptr,
 *                  QUARN_LOG_ITEM_SRC_LINE, (int)__LINE__,
 *                  QUARN_LOG_ITEM_SRC_FILE, "file.cc",
 *                  QUARN_LOG_ITEM_MESSAGE, format, args...);
 *    Keys and values come in pairs; an int key's value is an int, a string
 *    key's value a const char * (null: item absent). The message item comes
 *    last: its value is a printf-style format, followed by its arguments.
 *  - the services "log_builtins.quarn_server" and
 *    "log_builtins_string.quarn_server" (acquired through the registry,
 *    services.h), which build a line item by item.
 */
#ifndef QUARN_HOST_LOG_H
#define QUARN_HOST_LOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_LOG_TYPE_ERROR 1

/* Item keys. */
#define QUARN_LOG_ITEM_SQL_ERRCODE 2    /* int: message number */
#define QUARN_LOG_ITEM_SRC_FILE 64      /* string */
#define QUARN_LOG_ITEM_SRC_LINE 128     /* int */
#define QUARN_LOG_ITEM_SRC_FUNC 256     /* string */
#define QUARN_LOG_ITEM_SUBSYSTEM 512    /* string */
#define QUARN_LOG_ITEM_COMPONENT 1024   /* string */
#define QUARN_LOG_ITEM_PRIORITY 0x10000 /* int: QUARN_LOG_PRIO_* */
#define QUARN_LOG_ITEM_MESSAGE 0x80000  /* format + arguments / text */

/* Priorities. */
#define QUARN_LOG_PRIO_ERROR 1
#define QUARN_LOG_PRIO_WARNING 2
#define QUARN_LOG_PRIO_INFORMATION 3

__attribute__((visibility("default"))) int log_message(int log_type, ...);

/* One line being built. */
struct log_line;

/* "log_builtins.quarn_server". */
struct log_builtins_service {
  /* A new empty line, or null when out of memory. */
  struct log_line *(*line_init)(void);
  /* Frees the line and every item it owns. */
  void (*line_exit)(struct log_line *line);
  /* Sets an int item (priority, error code, source line). 0 success. */
  int (*line_item_set_int)(struct log_line *line, int key, long long value);
  /* Sets a string item (component, source file, function, subsystem); the
   * host copies the text. 0 success. */
  int (*line_item_set_str)(struct log_line *line, int key, const char *value);
  /* Sets the message text. The line takes ownership of `buffer`, which must
   * come from the string service's malloc. 0 success (ownership passed);
   * non-zero: the caller keeps the buffer. */
  int (*line_item_set_message)(struct log_line *line, char *buffer);
  /* The host's message template for a message number, or null. */
  const char *(*errmsg_by_errcode)(int code);
  /* Writes the line to the log; the line stays the caller's. 0 success. */
  int (*line_submit)(struct log_line *line);
};

/* "log_builtins_string.quarn_server". */
struct log_builtins_string_service {
  void *(*malloc)(size_t size);
  void (*free)(void *ptr);
  /* Expands printf-style `format` with `args` into `to` (capacity n,
   * always terminated when n > 0). Returns the length the full expansion
   * has, which may be n or more (then the text is cut). */
  size_t (*substitutev)(char *to, size_t n, const char *format, va_list args);
};

#ifdef __cplusplus
}
#endif

#endif
