#include "statistics.h"

namespace {

struct Cause_names {
  const char *text;
  const char *name;
};

constexpr Cause_names CAUSES[REJECTION_CAUSES] = {
    {"wrong password", "wrong_password"},
    {"unknown or ambiguous user", "unknown_user"},
    {"directory unreachable or timed out", "directory_unreachable"},
    {"service account refused", "service_account"},
    {"user search failed", "user_search"},
    {"group search failed", "group_search"},
    {"no group of the mapping list", "no_listed_group"},
    {"no pooled connection free", "no_free_connection"},
    {"malformed request", "malformed_request"},
    {"TLS session failed", "tls_failed"},
    {"too many failed logins", "throttled"},
    {"other failure", "other"},
};

}  // namespace

const char *rejection_text(Rejection cause) {
  return CAUSES[static_cast<std::size_t>(cause)].text;
}

const char *rejection_name(Rejection cause) {
  return CAUSES[static_cast<std::size_t>(cause)].name;
}

void Statistics::reset() {
  for (Counter *counter :
       {&accepted, &accepted_mapped, &private_connections_opened,
        &pool_connections_retired, &pool_starts, &pool_failed_starts,
        &service_binds_skipped, &cache_hits, &cache_misses})
    counter->store(0, std::memory_order_relaxed);
  for (Counter &counter : rejected) counter.store(0, std::memory_order_relaxed);
}

Statistics &statistics() {
  static Statistics record;
  return record;
}
