/* Failure_budget: wrong passwords counted locally, per login name and client
 * host, so that a client guessing passwords through the database reaches the
 * directory only a few times per period and cannot make it lock the account.
 *
 * Classes. Per login name, failures are counted in classes: each familiar
 * host (one from which that name has been accepted since the budget was
 * made or last configured) has a class of its own; every other host shares
 * one. A class that holds `limit` failures refuses the name's logins from
 * its hosts, before the directory is asked, until `period` has passed since
 * its last counted failure; a class whose last failure is a period old
 * starts again from none. An accepted login clears its host's class and
 * makes the host familiar (the shared class of the other hosts is left as
 * it is: the real user logging in from a new host must not refill what a
 * guesser elsewhere has spent).
 *
 * Repeats. The same wrong password for the same name within the period
 * counts once: the few most recent wrong passwords of each name are kept as
 * a keyed digest (HMAC-SHA-256 under a key drawn at construction and wiped
 * at destruction; truncated to 16 bytes), never as the password.
 *
 * Bounds. At most `max_names` names are tracked; the least recently used is
 * dropped first. A name is kept only from its first counted failure or
 * accepted login on: unknown users take no place. Each name keeps at most
 * MAX_FAMILIAR_HOSTS familiar hosts (the least recently accepted is dropped).
 *
 * Concurrency. Thread-safe: one mutex guards every field; no call holds it
 * across anything but its own bookkeeping. An attempt that passes begin()
 * reserves a place in its class until it ends, so that logins running at
 * once cannot together send more than `limit` wrong passwords to the
 * directory. An attempt that finds every place of a class that is not spent
 * taken by attempts in progress waits for one of them to end (at most
 * IN_PROGRESS_WAIT) and looks again, instead of being refused: a burst of
 * right passwords from one host (a client's pool opening its connections)
 * all get in, while wrong ones still reach the directory at most `limit`
 * times.
 */
#ifndef DIRGATE_FAILURE_BUDGET_H
#define DIRGATE_FAILURE_BUDGET_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"

namespace dirgate {

class Failure_budget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t MAX_NAMES = 100000;
  static constexpr std::size_t RECENT_PASSWORDS = 3;
  static constexpr std::size_t MAX_FAMILIAR_HOSTS = 8;
  static constexpr std::size_t DIGEST_SIZE = 16;
  /* The longest begin() waits for logins in progress of its class; longer
   * than a login's directory calls take (each is limited to seconds). */
  static constexpr std::chrono::seconds IN_PROGRESS_WAIT{30};

  /* Why begin() refused a login. */
  struct Refusal {
    bool familiar_host = false; /* the host's own class, or the others' */
    std::chrono::seconds refills_in{0}; /* rounded up */
    /* The first refusal of this class since it was spent: the one to log. */
    bool first = false;
  };

  class Attempt;

  /* Off (limit 0) until configure(); draws the digest key. */
  explicit Failure_budget(std::size_t max_names = MAX_NAMES);
  /* Wipes the key. No Attempt may outlive the budget. */
  ~Failure_budget();
  Failure_budget(const Failure_budget &) = delete;
  Failure_budget &operator=(const Failure_budget &) = delete;

  /* New settings; every budget is cleared (attempts begun before count for
   * nothing). limit 0 turns the budget off. */
  void configure(unsigned int limit, std::chrono::seconds period);

  /* Asks whether `name` may log in from `host` now. */
  Attempt begin(std::string_view name, std::string_view host,
                Clock::time_point now);

  /* Names with a spent class now. */
  std::size_t throttled_names(Clock::time_point now);
  /* Names tracked. */
  std::size_t tracked_names();
  /* Whether the key could be drawn; without one no repeat is recognised and
   * every wrong password counts. */
  bool has_key() const { return has_key_; }

 private:
  using Digest = std::array<unsigned char, DIGEST_SIZE>;
  struct Budget_class {
    unsigned int failures = 0;
    unsigned int pending = 0; /* attempts begun and not ended */
    Clock::time_point last_failure{};
    bool refusal_logged = false;
  };
  struct Familiar_host {
    std::string host;
    Budget_class budget;
    Clock::time_point accepted{};
  };
  struct Recent_password {
    Digest digest{};
    Clock::time_point when{};
  };
  struct Entry {
    std::string name;
    std::uint64_t serial = 0; /* tells a re-made entry from the one an
                                 attempt reserved in */
    Budget_class others;
    std::vector<Familiar_host> familiar;
    std::array<Recent_password, RECENT_PASSWORDS> recent{};
    std::size_t recent_count = 0;
  };
  using Entries = std::list<Entry>;

  Digest digest_of(std::string_view name, std::string_view password) const;
  Entry *find(std::string_view name) REQUIRES(mutex_);
  Entry &find_or_add(std::string_view name) REQUIRES(mutex_);
  Budget_class &class_of(Entry &entry, std::string_view host, bool *familiar)
      REQUIRES(mutex_);
  void expire(Budget_class &budget, Clock::time_point now) const
      REQUIRES(mutex_);
  bool spent(const Budget_class &budget, Clock::time_point now) const
      REQUIRES(mutex_);
  /* How an attempt ended: a wrong password (with its digest; null when
   * there is no key), an accepted login, or neither (it only gives its place
   * back). */
  enum class Outcome { NONE, FAILED, ACCEPTED };
  void end(Attempt &attempt, Outcome outcome, const Digest *digest,
           Clock::time_point now) EXCLUDES(mutex_);

  const std::size_t max_names_;
  unsigned char key_[32];
  bool has_key_ = false;

  quarn::Instrumented_mutex mutex_;  // not instrumented
  /* Notified whenever an attempt gives its place back. */
  std::condition_variable_any place_given_back_;
  unsigned int limit_ GUARDED_BY(mutex_) = 0;
  std::chrono::seconds period_ GUARDED_BY(mutex_){300};
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0; /* bumped by configure */
  std::uint64_t next_serial_ GUARDED_BY(mutex_) = 0;
  Entries entries_ GUARDED_BY(mutex_); /* most recently used first */
  std::unordered_map<std::string_view, Entries::iterator> by_name_
      GUARDED_BY(mutex_);
  /* Attempts in progress of names not kept yet, by name; an entry lives
   * only while such an attempt does. */
  std::unordered_map<std::string, unsigned int> pending_new_ GUARDED_BY(mutex_);
};

/* One login's place in the budget, from begin() to the directory's answer.
 * Move-only; an attempt that ends without failed() or succeeded() counts
 * nothing and gives its place back. */
class Failure_budget::Attempt {
 public:
  Attempt(Attempt &&other) noexcept;
  Attempt &operator=(Attempt &&) = delete;
  Attempt(const Attempt &) = delete;
  ~Attempt();

  /* Set when the login is refused: no directory operation may follow. */
  const std::optional<Refusal> &refusal() const { return refusal_; }

  /* The directory refused `password` as wrong for this name. */
  void failed(std::string_view password, Clock::time_point now);
  /* The directory accepted the login. */
  void succeeded(Clock::time_point now);

 private:
  friend class Failure_budget;
  Attempt(Failure_budget *budget, std::string_view name, std::string_view host)
      : budget_(budget), name_(name), host_(host) {}

  Failure_budget *budget_; /* null: the budget is off, or the attempt ended */
  std::string name_;
  std::string host_;
  std::uint64_t epoch_ = 0;
  std::uint64_t serial_ = 0; /* 0: the name was not kept when it began */
  bool familiar_ = false;
  bool reserved_ = false;
  std::optional<Refusal> refusal_;
};

}  // namespace dirgate

#endif
