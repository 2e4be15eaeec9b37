/* Status variables that a plug-in declares and the host shows with
 * SHOW [GLOBAL] STATUS [LIKE 'pattern'].
 *
 * A declaration's `status_vars` (plugin.h) points at an array of
 * status_var_decl ended by an entry whose `name` is null; a null
 * `status_vars` declares none. Each variable is shown under its `name` as
 * written, which by convention begins with the plug-in's name and "_"
 * ("dirgate_logins_accepted"). The variables of a plug-in are shown while it
 * is installed and disappear with it; the host never writes them. Names are
 * unique across the installed plug-ins in any letter case: INSTALL PLUGIN
 * refuses a plug-in with a name already shown, a type other than the three
 * below, or a null `value` of a LONGLONG or FUNC variable.
 *
 * Output: rows of Variable_name and Value sorted by name in any letter case,
 * as SHOW VARIABLES gives them, and LIKE filters with the same patterns.
 * GLOBAL changes nothing: the host keeps no status per session. A variable
 * without a value shows NULL, as a system variable without one does.
 *
 * Reading: SHOW STATUS reads every value when the statement runs:
 *   QUARN_STATUS_LONGLONG  `value` points at a long long;
 *   QUARN_STATUS_TEXT      `value` points at a zero-terminated text (null:
 *                          the empty text);
 *   QUARN_STATUS_FUNC      `value` is a quarn_status_fn, called with a copy
 *                          of the declaration and a buffer of
 *                          QUARN_STATUS_BUFFER_SIZE bytes (aligned for a
 *                          long long, zero-filled), with `thd` the session
 *                          running SHOW STATUS. It sets the copy's `type` to
 *                          QUARN_STATUS_LONGLONG or QUARN_STATUS_TEXT and its
 *                          `value` to the number or the text, which it
 *                          writes into the buffer, and returns 0; a non-zero
 *                          return, or another `type`, shows the variable
 *                          without a value. A text in the buffer is read up
 *                          to its zero byte or the buffer's end.
 * A value that other threads change while it is read (a counter of logins)
 * belongs behind a function, which reads it as the plug-in's own code must
 * (an atomic load, under the plug-in's lock): the host reads LONGLONG and
 * TEXT values with plain loads. SHOW STATUS runs while logins may run on
 * other threads, never while a plug-in is installed or uninstalled or a
 * system variable is set.
 *
 * C++: quarn::status_number<Read>("name") declares a QUARN_STATUS_FUNC
 * variable that shows the number Read() returns (below).
 */
#ifndef QUARN_HOST_STATUS_H
#define QUARN_HOST_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

struct THD;
struct status_var_decl;

enum quarn_status_type {
  QUARN_STATUS_LONGLONG = 1,
  QUARN_STATUS_TEXT = 2,
  QUARN_STATUS_FUNC = 3
};

/* Bytes of the buffer a status function writes its value into. */
#define QUARN_STATUS_BUFFER_SIZE 4096

typedef int (*quarn_status_fn)(struct THD *thd, struct status_var_decl *shown,
                               char *buffer);

struct status_var_decl {
  const char *name;
  void *value;
  int type; /* quarn_status_type */
};

#ifdef __cplusplus
}

#include <cstring>

namespace quarn {

/* A plug-in's boundary for status functions: runs the reading and returns
 * its result, or 1 (the variable shows no value) when it throws; nothing
 * unwinds into the host. A plug-in that also logs what it caught passes a
 * type of its own with the same static run(shown, reading). */
struct Status_catch_all {
  template <typename Reading>
  static int run(const status_var_decl *, Reading &&reading) noexcept {
    try {
      return reading();
    } catch (...) {
      return 1;
    }
  }
};

/* The status function (quarn_status_fn) that shows the number Read returns:
 * the number goes into the host's buffer, run through Boundary. */
template <long long (*Read)(), typename Boundary = Status_catch_all>
int show_status_number(THD *, status_var_decl *shown, char *buffer) noexcept {
  return Boundary::run(shown, [&] {
    const long long value = Read();
    std::memcpy(buffer, &value, sizeof value);
    shown->type = QUARN_STATUS_LONGLONG;
    shown->value = buffer;
    return 0;
  });
}

/* The declaration of a status variable `name` shown by show_status_number. */
template <long long (*Read)(), typename Boundary = Status_catch_all>
status_var_decl status_number(const char *name) {
  quarn_status_fn fn = &show_status_number<Read, Boundary>;
  return {name, reinterpret_cast<void *>(fn), QUARN_STATUS_FUNC};
}

}  // namespace quarn
#endif

#endif
