/*
 * Counts wrong passwords per login name and host class, and refuses a login whose class is spent
 * or stays full of running logins. begin() looks the name up, reserves a place and returns an
 * Attempt. That attempt later goes to end() through failed(), succeeded() or its destructor, and
 * end() gives the place back and records the outcome. The tables, the settings and the epoch share
 * one mutex, while the digest of a password is computed before that mutex is taken. Names not yet
 * tracked have their running attempts counted in a separate map, so a place lives in one of two
 * structures and the attempt's serial tells which.
 */
#include "failure_budget.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace dirgate {

namespace {

// Rounds up so that a client is not told to come back before the refill: 4.2 s gives 5 s. The
// floor of one second keeps a refusal from announcing zero.
std::chrono::seconds rounded_up(Failure_budget::Clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return s.count() > 0 ? s : std::chrono::seconds(1);
}

}  // namespace

// Zero names becomes one because find_or_add() drops entries_.back() when the bound is reached,
// and with a bound of zero the first add would do that on an empty list.
Failure_budget::Failure_budget(std::size_t max_names)
    : max_names_(max_names == 0 ? 1 : max_names) {
  has_key_ = RAND_bytes(key_, sizeof key_) == 1;
  if (!has_key_) OPENSSL_cleanse(key_, sizeof key_);
}

Failure_budget::~Failure_budget() { OPENSSL_cleanse(key_, sizeof key_); }

void Failure_budget::configure(unsigned int limit,
                               std::chrono::seconds period) {
  quarn::Instrumented_lock_guard guard(mutex_);
  limit_ = limit;
  period_ = period;
  // Attempts begun earlier carry the old number, so end() ignores them. Their places vanished with
  // the tables cleared here, and giving one back would take it from an attempt begun under the new
  // settings.
  ++epoch_;
  // The keys are views into the names held by entries_, so the index goes before the strings it
  // points to.
  by_name_.clear();
  entries_.clear();
  pending_new_.clear();
  // Attempts waiting for a place look again, under the new settings.
  place_given_back_.notify_all();
}

// Runs without the mutex: it reads just the key and its flag, which stay unchanged from
// construction to destruction.
Failure_budget::Digest Failure_budget::digest_of(
    std::string_view name, std::string_view password) const {
  Digest digest{};
  if (!has_key_) return digest;
  // The name's length first, so that no other pair of name and password
  // makes the same input.
  std::uint64_t name_size = name.size();
  unsigned char full[EVP_MAX_MD_SIZE];
  std::size_t full_size = 0;
  char sha256[] = "SHA256";
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // With the length in front, "ab" + "c" is hashed as 2,"abc" and "a" + "bc" as 1,"abc". The
  // length goes in with the machine's own byte order, which is enough because digests are compared
  // only within this process.
  bool ok =
      context != nullptr &&
      EVP_MAC_init(context, key_, sizeof key_, parameters) == 1 &&
      EVP_MAC_update(context, reinterpret_cast<unsigned char *>(&name_size),
                     sizeof name_size) == 1 &&
      EVP_MAC_update(context,
                     reinterpret_cast<const unsigned char *>(name.data()),
                     name.size()) == 1 &&
      EVP_MAC_update(context,
                     reinterpret_cast<const unsigned char *>(password.data()),
                     password.size()) == 1 &&
      EVP_MAC_final(context, full, &full_size, sizeof full) == 1 &&
      full_size >= DIGEST_SIZE;
  // Both calls accept null, so this one path cleans up after a failure at whichever step.
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  if (ok) std::memcpy(digest.data(), full, DIGEST_SIZE);
  OPENSSL_cleanse(full, sizeof full);
  return digest;
}

// A hit counts as a use and moves the entry to the front. splice() relinks the node without
// copying it, so the iterators in by_name_ and pointers to the entry stay valid.
Failure_budget::Entry *Failure_budget::find(std::string_view name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &*it->second;
}

Failure_budget::Entry &Failure_budget::find_or_add(std::string_view name) {
  if (Entry *entry = find(name)) return *entry;
  if (by_name_.size() >= max_names_) {
    // Index first: its key is a view of the name that pop_back() destroys. Places reserved in the
    // dropped entry go with it, which end() detects by the serial.
    by_name_.erase(entries_.back().name);
    entries_.pop_back();
  }
  entries_.emplace_front();
  Entry &entry = entries_.front();
  entry.name = std::string(name);
  // Incremented before use, so serials start at 1 and 0 stays free to mean "not tracked when the
  // attempt began".
  entry.serial = ++next_serial_;
  // The key must view the string inside the list node, not the caller's `name`, which may be gone
  // after the call.
  by_name_.emplace(entry.name, entries_.begin());
  return entry;
}

// The result may point into the `familiar` vector, so it holds only until a host is added or
// dropped there, and only under the mutex.
Failure_budget::Budget_class &Failure_budget::class_of(Entry &entry,
                                                       std::string_view host,
                                                       bool *familiar) {
  for (Familiar_host &known : entry.familiar)
    if (known.host == host) {
      *familiar = true;
      return known.budget;
    }
  *familiar = false;
  return entry.others;
}

// Classes expire when next looked at, not by a timer. `pending` is left alone, since running
// attempts still hold their places. With a period of 300 s, a failure exactly 300 s old is
// expired, matching the strict comparison in spent().
void Failure_budget::expire(Budget_class &budget, Clock::time_point now) const {
  if (budget.failures != 0 && now - budget.last_failure >= period_) {
    budget.failures = 0;
    budget.refusal_logged = false;
  }
}

bool Failure_budget::spent(const Budget_class &budget,
                           Clock::time_point now) const {
  return budget.failures >= limit_ && now - budget.last_failure < period_;
}

Failure_budget::Attempt Failure_budget::begin(std::string_view name,
                                              std::string_view host,
                                              Clock::time_point now) {
  // Starts with a null budget, so an attempt returned while the budget is off, or refused, has no
  // place and its destructor does nothing.
  Attempt attempt(nullptr, name, host);
  quarn::Instrumented_lock_guard guard(mutex_);
  // A name is kept only once it has failed or been accepted: a name that
  // is not known yet (an unknown user above all) takes no place among the
  // names, and so pushes none of them out. Its attempts in progress are
  // counted apart, by name, until they end.
  const Clock::time_point waited_from = Clock::now();
  // The time spent waiting is added to the caller's `now` rather than replacing it, so ages stay
  // measured on the caller's time line.
  const Clock::time_point started = now;
  Entry *entry;
  Budget_class *budget;
  unsigned int failures, in_progress;
  // Waiting releases the mutex, so each round looks everything up again: meanwhile the entry may
  // have been dropped or created, or the settings changed.
  for (;;) {
    if (limit_ == 0) return attempt;
    auto untracked = pending_new_.find(attempt.name_);
    in_progress = untracked != pending_new_.end() ? untracked->second : 0;
    entry = find(name);
    budget = nullptr;
    if (entry != nullptr) {
      budget = &class_of(*entry, host, &attempt.familiar_);
      expire(*budget, now);
      in_progress += budget->pending;
    }
    failures = budget != nullptr ? budget->failures : 0;
    // With limit 3, one failure and one login in progress pass (2 < 3), one failure and two in
    // progress wait, and three failures leave at once to be refused.
    if (failures >= limit_ || failures + in_progress < limit_) break;
    // Not spent, but every place is taken by logins in progress, which may
    // yet spend it: wait for one of them to end and look again. After the
    // longest wait the login is refused as one that may spend it.
    if (place_given_back_.wait_until(mutex_, waited_from + IN_PROGRESS_WAIT) ==
        std::cv_status::timeout)
      break;
    now = started + (Clock::now() - waited_from);
  }
  if (failures + in_progress >= limit_) {
    Refusal refusal;
    refusal.familiar_host = attempt.familiar_;
    // Spent: it refills a period after its last failure. Not yet spent, but
    // the logins in progress may spend it: a period at the latest.
    refusal.refills_in = failures >= limit_
                             ? rounded_up(budget->last_failure + period_ - now)
                             : period_;
    // Only a refusal by a spent class sets the flag. One caused by logins in progress leaves it,
    // so the class is still reported as first when it is really spent.
    refusal.first = budget == nullptr || !budget->refusal_logged;
    if (budget != nullptr && failures >= limit_) budget->refusal_logged = true;
    attempt.refusal_ = refusal;
    return attempt;
  }
  if (budget != nullptr) {
    ++budget->pending;
    attempt.serial_ = entry->serial;
  } else {
    ++pending_new_[attempt.name_];
    attempt.serial_ = 0;
  }
  attempt.budget_ = this;
  attempt.epoch_ = epoch_;
  attempt.reserved_ = true;
  return attempt;
}

// Gives the place back, then records the outcome, all under one lock. `entry` can be null here,
// when the name was never tracked or was dropped meanwhile.
void Failure_budget::end(Attempt &attempt, Outcome outcome,
                         const Digest *digest, Clock::time_point now) {
  quarn::Instrumented_lock_guard guard(mutex_);
  if (attempt.epoch_ != epoch_) return;  // configured anew since it began
  Entry *entry = find(attempt.name_);
  // Serial 0 means the place is in pending_new_, even if another attempt has since created an
  // entry for the name.
  if (attempt.reserved_ && attempt.serial_ == 0) {
    auto untracked = pending_new_.find(attempt.name_);
    if (untracked != pending_new_.end() && --untracked->second == 0)
      pending_new_.erase(untracked);
  } else if (entry != nullptr && entry->serial == attempt.serial_ &&
             attempt.reserved_) {
    // Give back the place taken in the class the attempt began in.
    Budget_class *reserved = &entry->others;
    // Uses the class as it was at begin(): the host may have become familiar since, but the place
    // was taken in the shared class.
    if (attempt.familiar_) {
      reserved = nullptr;
      for (Familiar_host &known : entry->familiar)
        if (known.host == attempt.host_) reserved = &known.budget;
    }
    // A host dropped and accepted again has a fresh class with no places taken, and the unsigned
    // count would wrap below zero.
    if (reserved != nullptr && reserved->pending > 0) --reserved->pending;
  }
  // Waiters of all names share this condition, so waking one could wake the wrong one. They cannot
  // look before the mutex is released, by which time a failure is already counted below.
  if (attempt.reserved_) place_given_back_.notify_all();
  attempt.reserved_ = false;
  if (outcome == Outcome::FAILED) {
    Entry &counted = entry != nullptr ? *entry : find_or_add(attempt.name_);
    // Digests are kept per name, not per class, so a password already counted from one host is not
    // counted again from another.
    for (std::size_t i = 0; digest != nullptr && i < counted.recent_count;
         ++i) {
      Recent_password &recent = counted.recent[i];
      if (recent.digest == *digest && now - recent.when < period_) {
        recent.when = now;  // the same guess again: not counted
        return;
      }
    }
    bool familiar = false;
    Budget_class &budget = class_of(counted, attempt.host_, &familiar);
    // Without this, two failures from an expired period plus this one would make three instead of
    // one.
    expire(budget, now);
    ++budget.failures;
    budget.last_failure = now;
    if (digest == nullptr) return;
    // The oldest digest makes room for the newest.
    std::size_t slot = counted.recent_count;
    if (slot == RECENT_PASSWORDS) {
      slot = 0;
      for (std::size_t i = 1; i < RECENT_PASSWORDS; ++i)
        if (counted.recent[i].when < counted.recent[slot].when) slot = i;
    } else {
      ++counted.recent_count;
    }
    counted.recent[slot] = Recent_password{*digest, now};
    return;
  }
  if (outcome == Outcome::ACCEPTED) {
    Entry &known = entry != nullptr ? *entry : find_or_add(attempt.name_);
    for (Familiar_host &host : known.familiar)
      if (host.host == attempt.host_) {
        // `pending` stays as it is: other logins from this host may still be running.
        host.budget.failures = 0;
        host.budget.refusal_logged = false;
        host.accepted = now;
        return;
      }
    if (known.familiar.size() >= MAX_FAMILIAR_HOSTS) {
      auto oldest =
          std::min_element(known.familiar.begin(), known.familiar.end(),
                           [](const Familiar_host &a, const Familiar_host &b) {
                             return a.accepted < b.accepted;
                           });
      known.familiar.erase(oldest);
    }
    known.familiar.push_back(Familiar_host{attempt.host_, {}, now});
    return;
  }
}

std::size_t Failure_budget::throttled_names(Clock::time_point now) {
  quarn::Instrumented_lock_guard guard(mutex_);
  if (limit_ == 0) return 0;
  std::size_t n = 0;
  // Walks the list directly instead of using find(), so that counting does not change which name
  // is dropped next.
  for (const Entry &entry : entries_) {
    bool throttled = spent(entry.others, now);
    for (const Familiar_host &known : entry.familiar)
      throttled = throttled || spent(known.budget, now);
    if (throttled) ++n;
  }
  return n;
}

std::size_t Failure_budget::tracked_names() {
  quarn::Instrumented_lock_guard guard(mutex_);
  return by_name_.size();
}

// Emptying the source leaves one owner of the place, so it is given back once.
Failure_budget::Attempt::Attempt(Attempt &&other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      name_(std::move(other.name_)),
      host_(std::move(other.host_)),
      epoch_(other.epoch_),
      serial_(other.serial_),
      familiar_(other.familiar_),
      reserved_(std::exchange(other.reserved_, false)),
      refusal_(other.refusal_) {}

Failure_budget::Attempt::~Attempt() {
  if (budget_ != nullptr)
    budget_->end(*this, Outcome::NONE, nullptr, Clock::now());
}

void Failure_budget::Attempt::failed(std::string_view password,
                                     Clock::time_point now) {
  // Clearing budget_ first makes a second call, and the destructor, do nothing.
  if (Failure_budget *budget = std::exchange(budget_, nullptr)) {
    // Without a key no repeat is recognised: every wrong password counts.
    Digest digest = budget->digest_of(name_, password);
    budget->end(*this, Outcome::FAILED, budget->has_key_ ? &digest : nullptr,
                now);
  }
}

void Failure_budget::Attempt::succeeded(Clock::time_point now) {
  if (Failure_budget *budget = std::exchange(budget_, nullptr))
    budget->end(*this, Outcome::ACCEPTED, nullptr, now);
}

}  // namespace dirgate
