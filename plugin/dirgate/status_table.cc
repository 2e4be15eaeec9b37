// The status variables (status_table.h): how each one is read, and the
// table the host shows.
#include "status_table.h"

#include <cstdio>
#include <string>
#include <utility>

#include "connection.h"
#include "edge_guard.h"
#include "host/status.h"
#include "plugin_state.h"
#include "server_list.h"
#include "statistics.h"

namespace dirgate {

namespace {

using Reading = long long (*)(Plugin_state &);

/* The status functions' boundary (quarn::show_status_number): an exception
 * is logged as every function the host calls logs it (edge_guard.h). */
struct Status_guard {
  template <typename Work>
  static int run(const status_var_decl *shown, Work &&work) noexcept {
    return guarded("status_", shown->name, 1, std::forward<Work>(work));
  }
};

/* What `read` reads from the running state; 0 without one. */
template <Reading read>
long long from_state() {
  Plugin_state *state = running_state();
  return state != nullptr ? read(*state) : 0;
}

template <Statistics::Counter Statistics::*counter>
long long counted(Plugin_state &state) {
  return Statistics::read(state.statistics().*counter);
}

template <Rejection cause>
long long rejected(Plugin_state &state) {
  return Statistics::read(
      state.statistics().rejected[static_cast<std::size_t>(cause)]);
}

long long idle_connections(Plugin_state &state) {
  Ldap_connection_pool *pool = state.pool();
  return pool != nullptr ? static_cast<long long>(pool->get_idle_count()) : 0;
}

long long lent_connections(Plugin_state &state) {
  Ldap_connection_pool *pool = state.pool();
  if (pool == nullptr) return 0;
  long long lent = pool->get_live_count() - idle_connections(state);
  return lent > 0 ? lent : 0;
}

long long cache_entries(Plugin_state &state) {
  return static_cast<long long>(state.search_cache().size());
}

long long throttled_names(Plugin_state &state) {
  return static_cast<long long>(
      state.budget().throttled_names(Failure_budget::Clock::now()));
}

long long seconds_until_pool_start(Plugin_state &state) {
  Ldap_connection_pool *pool = state.pool();
  return pool != nullptr ? pool->seconds_until_restart() : 0;
}

int show_servers(THD *, status_var_decl *shown, char *buffer) {
  return guarded("status_", shown->name, 1, [&] {
    std::string text;
    if (Plugin_state *state = running_state())
      text = describe_servers(state->connection_options());
    std::snprintf(buffer, QUARN_STATUS_BUFFER_SIZE, "%s", text.c_str());
    shown->type = QUARN_STATUS_TEXT;
    shown->value = buffer;
    return 0;
  });
}

/* The declaration of the status variable `name` that shows what `read`
 * reads from the running state. */
template <Reading read>
status_var_decl number(const char *name) {
  return quarn::status_number<from_state<read>, Status_guard>(name);
}

}  // namespace

// The counters and the rejection causes come from their tables
// (statistics.h), one row each. The host shows the variables by name.
// clang-format off
status_var_decl status_variables[] = {
#define DIRGATE_COUNTER_ROW(member, name) \
    number<counted<&Statistics::member>>("dirgate_" #name),
    DIRGATE_COUNTERS(DIRGATE_COUNTER_ROW)
#undef DIRGATE_COUNTER_ROW
#define DIRGATE_REJECTED_ROW(cause, name, text) \
    number<rejected<Rejection::cause>>("dirgate_logins_rejected_" #name),
    DIRGATE_REJECTIONS(DIRGATE_REJECTED_ROW)
#undef DIRGATE_REJECTED_ROW
    number<idle_connections>("dirgate_pool_connections_idle"),
    number<lent_connections>("dirgate_pool_connections_lent"),
    number<seconds_until_pool_start>("dirgate_pool_next_start_in"),
    number<cache_entries>("dirgate_cache_entries"),
    number<throttled_names>("dirgate_throttled_names"),
    {"dirgate_servers", reinterpret_cast<void *>(&show_servers),
     QUARN_STATUS_FUNC},
    {nullptr, nullptr, 0}};
// clang-format on

}  // namespace dirgate
