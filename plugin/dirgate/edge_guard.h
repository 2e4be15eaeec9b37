/* The guard of dirgate's edge: no exception reaches the host.
 *
 * Every function the host calls (the start and stop, the descriptor's
 * functions, the variables' callbacks, the status variables, the loadable
 * function) runs its work behind guarded(). An exception is logged as error
 * 11252 "<function>: caught <what>; the call fails." (as logged from the
 * guard's call, the host's entry point), an optional clean-up runs (itself
 * guarded), and the host gets the failure value it expects. Nothing else in
 * dirgate catches.
 */
#ifndef DIRGATE_EDGE_GUARD_H
#define DIRGATE_EDGE_GUARD_H

#include <cstdio>
#include <exception>
#include <utility>

#include "log_server.h"
#include "plugin_state.h"

namespace dirgate {

/* Writes what a guard caught: error 11252 "<prefix><name>: caught <what>;
 * the call fails.", as logged from `where`. Builds the text without
 * allocating, so that an exhausted memory still leaves the line. */
inline void log_caught(const char *prefix, const char *name, const char *what,
                       const Log_place &where) noexcept {
  char text[512];
  std::snprintf(text, sizeof text, "%s%s: caught %s; the call fails.", prefix,
                name, what);
  log_dirgate<Log_level::ERROR>(Log_message(11252, where),
                                static_cast<const char *>(text));
}

/* Runs `work` and returns its result. An exception is logged as caught in
 * function `prefix``name` (at the place of the guard's call), `after` then
 * runs (itself guarded), and the function returns `failure`: nothing unwinds
 * into the host. */
template <typename Result, typename Work, typename After>
Result guarded(const char *prefix, const char *name, Result failure,
               Work &&work, After &&after,
               Log_place where = Log_place::current()) noexcept {
  const char *caught = nullptr;
  char what[256];
  try {
    return work();
  } catch (const std::exception &e) {
    std::snprintf(what, sizeof what, "an exception (%s)", e.what());
    caught = what;
  } catch (...) {
    caught = "an exception that is no std::exception";
  }
  log_caught(prefix, name, caught, where);
  try {
    after();
  } catch (...) {
    log_caught(prefix, name, "a second exception while cleaning up", where);
  }
  return failure;
}

template <typename Result, typename Work>
Result guarded(const char *prefix, const char *name, Result failure,
               Work &&work, Log_place where = Log_place::current()) noexcept {
  return guarded(
      prefix, name, failure, std::forward<Work>(work), [] {}, where);
}

/* For a host function that returns nothing. */
template <typename Work>
void guarded_callback(const char *prefix, const char *name, Work &&work,
                      Log_place where = Log_place::current()) noexcept {
  guarded(
      prefix, name, 0,
      [&] {
        work();
        return 0;
      },
      [] {}, where);
}

}  // namespace dirgate

#endif
