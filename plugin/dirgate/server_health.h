/* Server_health: which directory servers failed lately, and the probe that
 * tries one again once its rest is over.
 *
 * A server that fails at the connection level (refused, unreachable, timed
 * out) is marked down and rests for SERVER_REST_TIME: later connections try
 * it only after every other entry has failed. Logins mark a server down too
 * when a call on an open connection times out or finds the server gone. A
 * server that answers but with which no TLS session can be made (a CA that
 * does not fit, a certificate that names another host) does not rest: the
 * fault is in the settings or the certificate, and the next connection
 * after a fix must reach it at once. When a rest is over, the first
 * connection to come along probes the server in its listed place, and every
 * other one goes on treating it as resting until the probe ends (answered:
 * the server is up again; failed: a new rest begins), so a server that
 * still hangs costs one time limit per rest, not one per login.
 *
 * One record serves the running plug-in (connection_records.h); whoever
 * opens connections reaches it through Ldap_connection_options::health. Every
 * member is thread-safe; none does I/O under the record's lock.
 */
#ifndef DIRGATE_SERVER_HEALTH_H
#define DIRGATE_SERVER_HEALTH_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "log_server.h"

namespace dirgate {

struct Ldap_connection_options;

/* How long a server that failed at the connection level is skipped. */
inline constexpr std::chrono::seconds SERVER_REST_TIME{30};

enum class Server_standing {
  UP,        /* not failed lately: tried in its listed place */
  RESTING,   /* failed less than SERVER_REST_TIME ago: tried last */
  PROBE_DUE, /* its rest is over and nobody probes it: whoever tries it
                next probes it, in its listed place */
  PROBING    /* its rest is over and a connection probes it: the others
                treat it as resting until the probe ends */
};

class Server_probe;

class Server_health {
 public:
  using Clock = std::chrono::steady_clock;

  Server_health() = default;
  Server_health(const Server_health &) = delete;
  Server_health &operator=(const Server_health &) = delete;

  /* Records a connection-level failure of `url` now: its rest (re)starts
   * and a probe of it, if one ran, is over. `unanswered`: the server let the
   * time limit pass without an answer (see went_unanswered_since). `rc`:
   * the LDAP code the failure came with (0: not known). */
  void mark_down(const std::string &url, bool unanswered = false, int rc = 0)
      EXCLUDES(mutex_);
  /* Records that `url` answered: it leaves the record (a probe of it is
   * over). Returns true when it was in the record, i.e. it had failed. */
  bool mark_up(const std::string &url) EXCLUDES(mutex_);
  /* Records how the service bind on `url` came out (refused or accepted),
   * made with the service credentials of `generation`: describe_servers
   * shows a server whose bind the current credentials were refused as
   * "service bind refused". Made by the first bind of every new connection
   * and by dirgate_check. */
  void note_service_bind(const std::string &url, std::uint64_t generation,
                         bool refused) EXCLUDES(mutex_);
  /* Ends every rest and probe: each server is tried in its listed place
   * again. For a change of the connection settings, after which a server's
   * old failure says nothing about the next connection. */
  void end_rests() EXCLUDES(mutex_);

  Server_standing standing(const std::string &url,
                           Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);
  /* True while `url` rests or another connection probes it. */
  bool is_down(const std::string &url, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);
  /* True when `url` last failed at or after `since` by letting the time
   * limit pass without an answer. */
  bool went_unanswered_since(const std::string &url, Clock::time_point since)
      EXCLUDES(mutex_);
  /* How `url` stands, for people to read: " answering", " resting 12 s
   * (why)", " service bind refused" (by the current service credentials,
   * `generation`), " due for a probe", " being probed". */
  std::string standing_text(const std::string &url, Clock::time_point now,
                            std::uint64_t generation) EXCLUDES(mutex_);

#ifdef DIRGATE_TEST_HOOKS
  /* Makes every rest look over already. */
  void let_rests_pass() EXCLUDES(mutex_);
#endif

 private:
  friend class Server_probe;

  /* A server that failed at the connection level: when, whether it let the
   * time limit pass without an answer, and the number of the probe that
   * runs once its rest is over (0: none). */
  struct Record {
    Clock::time_point failed_at;
    bool unanswered = false;
    std::uint64_t probe = 0;
    int rc = 0; /* the failure's LDAP code, 0 when not known */
  };
  static Server_standing standing_of(const Record &record,
                                     Clock::time_point now);

  /* Whether a caller about to try `url` treats it as resting; gives the
   * caller probe number *claim when its rest is over and nobody probes
   * it (Server_probe::rests). */
  bool claim_probe(const std::string &url, Clock::time_point now,
                   std::uint64_t *claim) EXCLUDES(mutex_);
  /* Ends probe `claim` of `url` when it is still the server's. */
  void end_probe(const std::string &url, std::uint64_t claim) noexcept
      EXCLUDES(mutex_);

  quarn::Instrumented_mutex mutex_;
  /* The servers that failed lately, by URL; a server that answers leaves. */
  std::map<std::string, Record> failed_ GUARDED_BY(mutex_);
  std::uint64_t last_probe_ GUARDED_BY(mutex_) = 0; /* numbers claims, so
                                                       that none is 0 */
  /* Servers whose last service bind was refused, with the generation of
   * the service credentials it was refused with. */
  std::map<std::string, std::uint64_t> service_refused_ GUARDED_BY(mutex_);
};

/* The claim to probe one server whose rest is over. At most one claim per
 * server exists at a time. It ends when the probe's outcome is recorded
 * (mark_up or mark_down, by anyone) or, at the latest, when the object
 * goes: a probe that ended without an outcome leaves the server due for the
 * next one. Move-only; owned by the code that probes; the record it was
 * made for outlives it. */
class Server_probe {
 public:
  explicit Server_probe(Server_health &health) : health_(&health) {}
  ~Server_probe() { release(); }
  Server_probe(Server_probe &&other) noexcept : health_(other.health_) {
    take(other);
  }
  Server_probe &operator=(Server_probe &&other) noexcept {
    if (this != &other) {
      release();
      health_ = other.health_;
      take(other);
    }
    return *this;
  }
  Server_probe(const Server_probe &) = delete;
  Server_probe &operator=(const Server_probe &) = delete;

  /* Whether the server is tried as resting by a caller about to try `url`:
   * true while it rests or another caller probes it. When its rest is over
   * and nobody probes it, this caller gets the claim (held() turns true) and
   * the answer is false. An earlier claim held here is ended first. */
  bool rests(const std::string &url, std::chrono::steady_clock::time_point now =
                                         std::chrono::steady_clock::now());
  bool held() const { return number_ != 0; }
  /* Ends the claim when it is still the server's; nothing otherwise. */
  void release() noexcept;

 private:
  void take(Server_probe &other) {
    url_ = std::move(other.url_);
    number_ = other.number_;
    other.number_ = 0;
  }

  Server_health *health_;
  std::string url_;
  std::uint64_t number_ = 0; /* 0: no claim */
};

/* Writes the debug line saying that `url` rests and is tried last, as
 * logged from the caller's place. */
void log_resting_server(Logger_server &logger, const std::string &url,
                        Log_place where = Log_place::current());

}  // namespace dirgate

#endif
