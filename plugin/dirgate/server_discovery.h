/* Directory servers found through DNS SRV records (RFC 2782).
 *
 * A server_host entry may name a domain instead of a server:
 *
 *   dns-srv:DOMAIN   the servers of _ldap._tcp.DOMAIN
 *   ad-srv:DOMAIN    the domain controllers, _ldap._tcp.dc._msdcs.DOMAIN
 *   gc-srv:DOMAIN    the global catalog servers, _gc._tcp.DOMAIN
 *
 * "ldaps+" before any of them ("ldaps+dns-srv:DOMAIN") makes the servers
 * found speak LDAP over TLS; otherwise each is plain LDAP (StartTLS with
 * `tls`), unless the record names port 636 or 3269, as for a listed entry.
 * An empty DOMAIN ("dns-srv:") is the domain of bind_base_dn's DC= parts.
 * Each record becomes the server "target:port": the target's host name,
 * never an address, so that TLS checks the certificate against the name the
 * record gives. The servers are ordered as RFC 2782 says: lowest priority
 * first, and within one priority a weighted random order drawn anew each
 * time the entry is read.
 *
 * The lookups go through the C library's resolver (res_nquery), with a
 * resolver state of their own read from /etc/resolv.conf at each lookup, so
 * its `timeout` and `attempts` bound them. Their outcomes are kept in a
 * record (Server_discovery), by the name looked up: the last list that a
 * lookup found, and when it was made. A lookup that fails, or finds no usable
 * record, keeps the list found before and logs a warning.
 *
 * When lookups happen:
 *   - at every start of the pool (look_up_discovered_servers, server_list.h);
 *   - in the background, for every name the record holds that a connection
 *     or a pool start used in the last 10 minutes, when its list is
 *     5 minutes old, and soon after every server of a list has failed at
 *     the connection level (note_servers_failed), at most once
 *     per DISCOVERY_RETRY_TIME for that reason;
 *   - on a login's path only while no list is known for the name: when the
 *     name was never looked up, or its last lookup failed and found nothing
 *     ever, and that was DISCOVERY_RETRY_TIME ago or more.
 * The background lookups run on a thread of their own, which
 * start_refresh allows and the first name looked up starts; it
 * logs to the logger given there. Without it (tests of the base) only the
 * other two kinds happen.
 *
 * Every function and member here is thread-safe; no lock is held across a
 * lookup or while logging.
 */
#ifndef DIRGATE_SERVER_DISCOVERY_H
#define DIRGATE_SERVER_DISCOVERY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "status.h"

namespace dirgate {

class Logger_server;

enum class Discovery_kind { LDAP, DOMAIN_CONTROLLER, GLOBAL_CATALOG };

/* A server_host entry that names a domain. */
struct Discovery_entry {
  std::string text; /* the entry as written */
  Discovery_kind kind = Discovery_kind::LDAP;
  bool ldaps = false;
  std::string domain; /* empty: bind_base_dn's domain */
};

/* Reads `text` as a discovery entry into `entry`. Returns false when the
 * text is no discovery entry (it is then a server, or malformed as one).
 * A discovery entry whose domain holds characters other than letters,
 * digits, '-', '_' and '.' is read with `entry->domain` set to the text
 * after the colon; is_valid_domain tells. */
bool read_discovery_entry(std::string_view text, Discovery_entry *entry);
bool is_valid_domain(const std::string &domain);

/* The name whose SRV records list the servers of `kind` in `domain`. */
std::string srv_name(Discovery_kind kind, const std::string &domain);

/* The domain of the DC= parts of `dn` ("DC=quarn,DC=test": quarn.test),
 * through the client library's ldap_dn2domain; empty when it has none or
 * cannot be read. */
std::string domain_of_dn(const char *dn);

struct Srv_record {
  int priority = 0;
  int weight = 0;
  int port = 0;
  std::string target; /* host name, without a final dot */
};

/* The records in RFC 2782 order: by priority, lowest first; within one
 * priority, repeatedly the next record drawn with a chance proportional to
 * its weight (records of weight 0 first in the running sums, so that they
 * keep a small chance). Draws from `random`. */
std::vector<Srv_record> order_srv_records(std::vector<Srv_record> records,
                                          std::mt19937 &random);

/* One SRV lookup of `name` now, through the resolver: the records by
 * priority, lowest first, in the answer's order within one. Fails
 * (DISCOVERY) with the resolver's reason in *error; a reply without usable
 * records (none, or the target "." that says the service is not offered)
 * fails too. */
Status look_up_srv(const std::string &name, std::vector<Srv_record> *records,
                   std::string *error);

/* How a caller may use the resolver to learn the list of a name. */
enum class Discovery_lookup {
  CACHED_ONLY,  /* never: what the record holds */
  WHEN_UNKNOWN, /* only when no list is known (see above): the login path */
  NOW           /* always: the pool's start */
};

/* What the record knows of a name. */
struct Discovered_servers {
  bool known = false;              /* a lookup found a list once */
  std::vector<Srv_record> records; /* that list, as look_up_srv gave it */
  bool last_failed = false;        /* the last lookup failed */
  std::string last_error;
  std::chrono::steady_clock::time_point looked_up{}; /* the last lookup */
};

/* How old a list may grow before the background thread looks it up again,
 * and how long a name whose lookup failed, or whose servers all failed,
 * waits before the next lookup for that reason. */
inline constexpr std::chrono::minutes DISCOVERY_REFRESH_TIME{5};
inline constexpr std::chrono::seconds DISCOVERY_RETRY_TIME{30};

/* The record of the names looked up and the lists they gave, and the
 * background thread that renews them. One serves the running plug-in
 * (connection_records.h); whoever opens connections reaches it through
 * Ldap_connection_options::discovery. */
class Server_discovery {
 public:
  using Clock = std::chrono::steady_clock;

  Server_discovery() = default;
  /* Ends the background thread, should stop_refresh not have run. */
  ~Server_discovery();
  Server_discovery(const Server_discovery &) = delete;
  Server_discovery &operator=(const Server_discovery &) = delete;

  /* The list for `entry` (with `base_domain` for an empty domain), looking
   * it up as `use` allows; a lookup logs what it found (information) or
   * that it failed (a warning) to `logger`. */
  Discovered_servers servers(const Discovery_entry &entry,
                             const std::string &base_domain,
                             Discovery_lookup use, Logger_server &logger)
      EXCLUDES(mutex_);

  /* Records that every server found under `name` has failed: the background
   * thread looks the name up again soon. */
  void note_servers_failed(const std::string &name) EXCLUDES(mutex_);

  /* Allows the background lookups, which log to `logger`; it must outlive
   * the next stop_refresh. The thread starts with the first name the record
   * holds. */
  void start_refresh(Logger_server &logger) EXCLUDES(mutex_);
  /* Ends the background thread (waiting for a lookup it runs) and forgets
   * the logger. The record stays. */
  void stop_refresh() EXCLUDES(mutex_);
  /* Makes the lookups that are due as the background thread would, on the
   * caller's thread (the thread's own step, and a hook for tests); returns
   * how many were made. */
  int refresh_due(Logger_server &logger, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);
  /* Forgets every name and its list (tests). */
  void forget() EXCLUDES(mutex_);

 private:
  /* A name the record holds: its last list, and what is due for it. */
  struct Record {
    Discovered_servers servers;
    bool attempted = false;    /* a lookup was made (looked_up is set) */
    bool all_failed = false;   /* every server of the list failed since */
    Clock::time_point read_at; /* when a connection or a start last used it */
    std::string entry_text;    /* the entry that named it, for the log */
  };

  /* Looks `name` up now, records the outcome and logs it. */
  Discovered_servers look_up_and_record(const std::string &name,
                                        const std::string &entry_text,
                                        Logger_server &logger, bool background)
      EXCLUDES(mutex_);
  /* The background thread's loop, until stop_refresh. */
  void refresh_until_stopped() EXCLUDES(mutex_);

  quarn::Instrumented_mutex mutex_;
  std::condition_variable_any wake_;
  std::map<std::string, Record> names_ GUARDED_BY(mutex_);
  Logger_server *refresh_logger_ GUARDED_BY(mutex_) = nullptr; /* set:
                                                    background lookups */
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool kicked_ GUARDED_BY(mutex_) = false; /* a list's servers all failed:
                                              look again soon */
  std::thread refresher_ GUARDED_BY(mutex_);
};

}  // namespace dirgate

#endif
