/* dirgate's counters, which its status variables show: logins accepted and
 * rejected (by cause), connections opened and retired, pool starts,
 * service binds skipped, and logins that found or missed a kept search
 * answer.
 *
 * One process-wide record, as the servers' health record is: the login
 * core, the pool and the loans count into it wherever the event happens,
 * and the plug-in's start resets it, so every counter counts from the
 * start of the plug-in. Each counter is an atomic added to with relaxed
 * order: no lock on the login path, and a reader sees each counter whole
 * (the counters are not one snapshot).
 */
#ifndef DIRGATE_STATISTICS_H
#define DIRGATE_STATISTICS_H

#include <array>
#include <atomic>
#include <cstddef>

/* Why a login was rejected; each rejected login counts under one cause and
 * its one error line (15134) names it. */
enum class Rejection {
  WRONG_PASSWORD,        /* the directory refused the user's password */
  UNKNOWN_USER,          /* no entry, or more than one, for the login name */
  DIRECTORY_UNREACHABLE, /* no server answered, or one timed out */
  SERVICE_ACCOUNT,       /* the directory refused the service account */
  USER_SEARCH,           /* the user search itself failed */
  GROUP_SEARCH,          /* the password was accepted, the groups failed */
  NO_LISTED_GROUP,       /* the password was accepted, the mapping list
                            names none of the user's groups */
  NO_FREE_CONNECTION,    /* every pooled connection was lent */
  MALFORMED_REQUEST,     /* the password packet was malformed */
  TLS_FAILED,            /* a server answered, but no TLS session with it
                            could be made (its certificate, dirgate_ca_path) */
  THROTTLED,             /* the name's failure budget for the client's host
                            is spent: refused before the directory */
  OTHER                  /* anything else (the log lines before say what) */
};
inline constexpr std::size_t REJECTION_CAUSES =
    static_cast<std::size_t>(Rejection::OTHER) + 1;

/* The cause as the rejected-login line reads it ("wrong password") and as
 * its status variable is named ("wrong_password"). */
const char *rejection_text(Rejection cause);
const char *rejection_name(Rejection cause);

struct Statistics {
  using Counter = std::atomic<long long>;

  Counter accepted{0};        /* as the account itself */
  Counter accepted_mapped{0}; /* as the account the mapping chose */
  std::array<Counter, REJECTION_CAUSES> rejected{};
  Counter private_connections_opened{0};
  Counter pool_connections_retired{0}; /* pooled connections closed */
  Counter pool_starts{0};
  Counter pool_failed_starts{0};
  Counter service_binds_skipped{0};
  /* Logins with the cache on that used a kept answer, and those that
   * searched. */
  Counter cache_hits{0};
  Counter cache_misses{0};

  void reset();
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

/* The process's record. */
Statistics &statistics();

#endif
