/* dirgate's counters, which its status variables show: logins accepted and
 * rejected (by cause), connections opened and retired, pool starts,
 * service binds skipped, and logins that found or missed a kept search
 * answer.
 *
 * One record for the running plug-in, beside the servers' health record
 * (connection_records.h): the login core, the pool and the loans count
 * into it wherever the event happens, and it is made with the running state
 * (plugin_state.h) at the plug-in's start, so every counter counts from
 * that start. Each
 * counter is an atomic added to with relaxed order: no lock on the login path,
 * and a reader sees each counter whole (the counters are not one snapshot).
 */
#ifndef DIRGATE_STATISTICS_H
#define DIRGATE_STATISTICS_H

#include <array>
#include <atomic>
#include <cstddef>

namespace dirgate {

/* Why a login was rejected; each rejected login counts under one cause and
 * its one error line (15134) names it. One row per cause: its enumerator,
 * its name (its status variable is dirgate_logins_rejected_<name>) and the
 * text the rejected-login line reads.
 *   WRONG_PASSWORD         the directory refused the user's password
 *   UNKNOWN_USER           no entry, or more than one, for the login name
 *   DIRECTORY_UNREACHABLE  no server answered, or one timed out
 *   SERVICE_ACCOUNT        the directory refused the service account
 *   USER_SEARCH            the user search itself failed
 *   GROUP_SEARCH           the password was accepted, the groups failed
 *   NO_LISTED_GROUP        the password was accepted, the mapping list names
 *                          none of the user's groups
 *   NO_FREE_CONNECTION     every pooled connection was lent
 *   MALFORMED_REQUEST      the password packet was malformed
 *   TLS_FAILED             a server answered, but no TLS session with it
 *                          could be made (its certificate, dirgate_ca_path)
 *   THROTTLED              the name's failure budget for the client's host
 *                          is spent: refused before the directory
 *   OTHER                  anything else (the log lines before say what);
 *                          stays the last row */
// clang-format off
#define DIRGATE_REJECTIONS(X)                                                  \
  X(WRONG_PASSWORD,        wrong_password,        "wrong password")            \
  X(UNKNOWN_USER,          unknown_user,          "unknown or ambiguous user") \
  X(DIRECTORY_UNREACHABLE, directory_unreachable,                              \
    "directory unreachable or timed out")                                      \
  X(SERVICE_ACCOUNT,       service_account,       "service account refused")   \
  X(USER_SEARCH,           user_search,           "user search failed")        \
  X(GROUP_SEARCH,          group_search,          "group search failed")       \
  X(NO_LISTED_GROUP,       no_listed_group,       "no group of the mapping list")\
  X(NO_FREE_CONNECTION,    no_free_connection,    "no pooled connection free") \
  X(MALFORMED_REQUEST,     malformed_request,     "malformed request")         \
  X(TLS_FAILED,            tls_failed,            "TLS session failed")        \
  X(THROTTLED,             throttled,             "too many failed logins")    \
  X(OTHER,                 other,                 "other failure")
// clang-format on

enum class Rejection {
#define DIRGATE_REJECTION_ID(cause, ...) cause,
  DIRGATE_REJECTIONS(DIRGATE_REJECTION_ID)
#undef DIRGATE_REJECTION_ID
};
inline constexpr std::size_t REJECTION_CAUSES =
    static_cast<std::size_t>(Rejection::OTHER) + 1;

/* The cause as the rejected-login line reads it ("wrong password") and as
 * its status variable is named ("wrong_password"). */
const char *rejection_text(Rejection cause);
const char *rejection_name(Rejection cause);

/* The counters besides the rejections, one row each: its member of
 * Statistics and the name of its status variable after "dirgate_".
 *   accepted                    logins as the account itself
 *   accepted_mapped             logins as the account the mapping chose
 *   pool_connections_retired    pooled connections closed
 *   private_connections_opened  connections opened for one login alone
 *   pool_starts, pool_failed_starts
 *   service_binds_skipped       logins that found the service bind in force
 *   cache_hits, cache_misses    logins with the cache on that used a kept
 *                               answer, and those that searched */
// clang-format off
#define DIRGATE_COUNTERS(X)                                                    \
  X(accepted,                   logins_accepted)                               \
  X(accepted_mapped,            logins_accepted_mapped)                        \
  X(pool_connections_retired,   pool_connections_retired)                      \
  X(private_connections_opened, private_connections_opened)                    \
  X(pool_starts,                pool_starts)                                   \
  X(pool_failed_starts,         pool_failed_starts)                            \
  X(service_binds_skipped,      service_binds_skipped)                         \
  X(cache_hits,                 cache_hits)                                    \
  X(cache_misses,               cache_misses)
// clang-format on

struct Statistics {
  using Counter = std::atomic<long long>;

#define DIRGATE_COUNTER_FIELD(member, ...) Counter member{0};
  DIRGATE_COUNTERS(DIRGATE_COUNTER_FIELD)
#undef DIRGATE_COUNTER_FIELD
  std::array<Counter, REJECTION_CAUSES> rejected{};

  void reject(Rejection cause) {
    add(rejected[static_cast<std::size_t>(cause)]);
  }
  static void add(Counter &counter, long long amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  static long long read(const Counter &counter) {
    return counter.load(std::memory_order_relaxed);
  }
};

}  // namespace dirgate

#endif
