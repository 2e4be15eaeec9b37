/* dirgate_probe.so: dirgate's test variant (its edge and core compiled with
 * the test hooks), with a few exports through which a test reads the store,
 * arms the fault points, looks at the pool and at the server health record,
 * ends the servers' rests and ages the pool's idle connections. Its declaration
 * is dirgate's own.
 */
#include <cstdio>
#include <string>
#include <type_traits>

#include "config.h"
#include "connection.h"
#include "host/plugin.h"
#include "log_server.h"
#include "plugin_state.h"
#include "pool.h"
#include "server_health.h"
#include "test_hooks.h"

using namespace dirgate;

namespace {

template <typename Field>
std::string shown(const Field &value) {
  if constexpr (std::is_array_v<Field>)
    return value;
  else
    return std::to_string(value);
}

}  // namespace

/* Writes the running state's store as "field=value" lines into `out`
 * (capacity `size`), one per variable and then options_changed,
 * service_credentials_generation, max_pool_size_calls (updates of
 * max_pool_size since the library was loaded) and logger_level; returns the
 * length the full text has. Without a running state (the plug-in is not
 * installed) the text is empty. */
extern "C" QUARN_EXPORT int dirgate_probe_store(char *out, int size) {
  Plugin_state *state = test_hooks::state().get();
  if (state == nullptr) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  const Ldap_config &c = state->config();
  std::string text;
  {
    Config_read_guard read(c);
#define DIRGATE_PROBE_FIELD(name, type, argument, def, min, max, comment, \
                            field, assignment)                            \
  text += #field "=" + shown(c.field) + "\n";
    DIRGATE_VARIABLES(DIRGATE_PROBE_FIELD)
#undef DIRGATE_PROBE_FIELD
    text += "options_changed=" + std::to_string(c.options_changed) + "\n" +
            "service_credentials_generation=" +
            std::to_string(c.service_credentials_generation) + "\n";
  }
  text += "max_pool_size_calls=" +
          std::to_string(test_hooks::passes("update", "max_pool_size")) + "\n" +
          "logger_level=" + std::to_string(state->logger().get_level()) + "\n";
  if (size > 0)
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text.c_str());
  return static_cast<int>(text.size());
}

/* Clears options_changed, as the pool's start does. */
extern "C" QUARN_EXPORT void dirgate_probe_clear_options_changed() {
  if (Plugin_state *state = test_hooks::state().get())
    state->config().set_options_changed(false);
}

/* Arms the fault point `where` (with `what`, or null) for its next pass:
 * fault 1 throws std::bad_alloc, 2 throws a value that is no std::exception,
 * 3 makes it fail, 0 disarms. */
extern "C" QUARN_EXPORT void dirgate_probe_arm(const char *where,
                                               const char *what, int fault) {
  test_hooks::arm(where, what, static_cast<test_hooks::Fault>(fault));
}

/* Passes through a fault point since the library was loaded. */
extern "C" QUARN_EXPORT long dirgate_probe_passes(const char *where,
                                                  const char *what) {
  return test_hooks::passes(where, what);
}

/* The pool's state, live and idle counts; false when there is no pool. */
extern "C" QUARN_EXPORT bool dirgate_probe_pool(int *state, long *live,
                                                long *idle) {
  Ldap_connection_pool *pool = test_hooks::pool();
  if (pool == nullptr) return false;
  *state = static_cast<int>(pool->get_state());
  *live = static_cast<long>(pool->get_live_count());
  *idle = static_cast<long>(pool->get_idle_count());
  return true;
}

/* Ends the rest of every server that failed, as if SERVER_REST_TIME had
 * passed: the next connection to try one probes it. */
extern "C" QUARN_EXPORT void dirgate_probe_end_server_rests() {
  test_hooks::end_server_rests();
}

/* Holds the logins that borrow from the pool until `count` of them have
 * (test_hooks::hold_borrowers). */
extern "C" QUARN_EXPORT void dirgate_probe_hold_borrowers(int count) {
  test_hooks::hold_borrowers(count);
}

/* Makes every idle connection of the pool look idle for POOL_IDLE_TIME
 * already: the next give_back closes surplus ones. */
extern "C" QUARN_EXPORT void dirgate_probe_age_idle_connections() {
  test_hooks::age_idle_connections();
}

/* How the server `url` stands in the health record: 0 up, 1 resting,
 * 2 probe due, 3 being probed. */
extern "C" QUARN_EXPORT int dirgate_probe_server_standing(const char *url) {
  static_assert(static_cast<int>(Server_standing::RESTING) == 1 &&
                static_cast<int>(Server_standing::PROBE_DUE) == 2 &&
                static_cast<int>(Server_standing::PROBING) == 3);
  Plugin_state *state = test_hooks::state().get();
  if (state == nullptr) return 0;
  return static_cast<int>(
      state->server_health().standing(url != nullptr ? url : ""));
}
