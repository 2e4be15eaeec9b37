// The record of servers that failed lately, the probe of a rested one, and
// the standings people read.
#include "server_health.h"

#include <ldap.h>

#include <string_view>
#include <vector>

#include "test_hooks.h"

namespace dirgate {

// Takes a record from failed_, so it does not return UP; a server that is up has no record. 29 s
// after the failure it is RESTING, from 30 s on PROBE_DUE or, with a claim, PROBING.
Server_standing Server_health::standing_of(const Record &record,
                                           Clock::time_point now) {
  if (now - record.failed_at < SERVER_REST_TIME)
    return Server_standing::RESTING;
  return record.probe != 0 ? Server_standing::PROBING
                           : Server_standing::PROBE_DUE;
}

void Server_health::mark_down(const std::string &url, bool unanswered, int rc) {
  quarn::Instrumented_lock_guard lock(mutex_);
  Record &record = failed_[url];
  record.failed_at = Clock::now();
  record.unanswered = unanswered;
  // Takes the claim from whoever probes. Their later end_probe finds another number and changes
  // nothing.
  record.probe = 0;
  record.rc = rc;
}

bool Server_health::mark_up(const std::string &url) {
  quarn::Instrumented_lock_guard lock(mutex_);
  // service_refused_ stays as it is: a server can answer and still refuse the service account.
  return failed_.erase(url) != 0;
}

void Server_health::note_service_bind(const std::string &url,
                                      std::uint64_t generation, bool refused) {
  quarn::Instrumented_lock_guard lock(mutex_);
  // One generation is kept per server, the latest refused; an accepted bind of any generation
  // removes it.
  if (refused)
    service_refused_[url] = generation;
  else
    service_refused_.erase(url);
}

void Server_health::end_rests() {
  quarn::Instrumented_lock_guard lock(mutex_);
  // A probe that runs finds its claim gone and records nothing wrong: its
  // outcome, when it comes, is recorded as any other.
  failed_.clear();
}

Server_standing Server_health::standing(const std::string &url,
                                        Clock::time_point now) {
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = failed_.find(url);
  return found == failed_.end() ? Server_standing::UP
                                : standing_of(found->second, now);
}

// Unlike claim_probe this claims nothing, so asking does not use up a probe that is due.
// standing() takes the lock, so it must not be held here.
bool Server_health::is_down(const std::string &url, Clock::time_point now) {
  Server_standing found = standing(url, now);
  return found == Server_standing::RESTING || found == Server_standing::PROBING;
}

bool Server_health::went_unanswered_since(const std::string &url,
                                          Clock::time_point since) {
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = failed_.find(url);
  // A server that has answered since is no longer in failed_, which gives false even if it timed
  // out after `since`.
  return found != failed_.end() && found->second.unanswered &&
         found->second.failed_at >= since;
}

std::string Server_health::standing_text(const std::string &url,
                                         Clock::time_point now,
                                         std::uint64_t generation) {
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = failed_.find(url);
  if (found == failed_.end()) {
    // The server answers, but not to the service account: every login that
    // needs it fails until the credentials change.
    auto refused = service_refused_.find(url);
    // A refusal with older credentials says nothing about the current ones, so such a server shows
    // as answering.
    if (refused != service_refused_.end() && refused->second == generation)
      return " service bind refused";
    return " answering";
  }
  std::string text;
  const Record &record = found->second;
  switch (standing_of(record, now)) {
    case Server_standing::RESTING:
      // Rounded up, so that a resting server does not show 0 s: a failure 17.5 s ago leaves 12.5 s
      // and reads " resting 13 s".
      text += " resting " +
              std::to_string(std::chrono::ceil<std::chrono::seconds>(
                                 record.failed_at + SERVER_REST_TIME - now)
                                 .count()) +
              " s";
      break;
    case Server_standing::PROBING:
      text += " being probed";
      break;
    case Server_standing::PROBE_DUE:
    case Server_standing::UP:
      text += " due for a probe";
      break;
  }
  // A timeout is named as such even when an LDAP code came with it.
  if (record.unanswered)
    text += " (no answer within the time limit)";
  else if (record.rc != 0)
    text += std::string(" (") + ldap_err2string(record.rc) + ")";
  return text;
}

// Returns true when the caller should treat the server as resting. *claim is written only when the
// probe is granted. Standing and claim are handled under one lock, so two callers cannot both get
// the probe.
bool Server_health::claim_probe(const std::string &url, Clock::time_point now,
                                std::uint64_t *claim) {
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = failed_.find(url);
  if (found == failed_.end()) return false;
  switch (standing_of(found->second, now)) {
    case Server_standing::PROBE_DUE:
      // Incremented before use: the first claim is 1, and 0 remains free to mean none.
      found->second.probe = *claim = ++last_probe_;
      return false;
    case Server_standing::UP:
      return false;
    case Server_standing::RESTING:
    case Server_standing::PROBING:
      break;
  }
  return true;
}

void Server_health::end_probe(const std::string &url,
                              std::uint64_t claim) noexcept {
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = failed_.find(url);
  // The number tells an old claim from a new one: if claim 4 was ended by mark_down and another
  // caller now holds 5, ending 4 leaves 5 in place.
  if (found != failed_.end() && found->second.probe == claim)
    found->second.probe = 0;
}

#ifdef DIRGATE_TEST_HOOKS
void Server_health::let_rests_pass() {
  quarn::Instrumented_lock_guard lock(mutex_);
  auto over = Clock::now() - SERVER_REST_TIME;
  // Moves back only failures still resting, to exactly the age at which standing_of ends a rest.
  for (auto &[url, record] : failed_)
    if (record.failed_at > over) record.failed_at = over;
}

#endif

bool Server_probe::rests(const std::string &url,
                         std::chrono::steady_clock::time_point now) {
  // Has to come before url_ is overwritten, as the old claim is ended under the old URL. It also
  // leaves number_ at 0, which is what held() reads if no claim is granted.
  release();
  url_ = url;  // copied before the claim: nothing below throws
  return health_->claim_probe(url, now, &number_);
}

void Server_probe::release() noexcept {
  if (number_ == 0) return;
  health_->end_probe(url_, number_);
  // Makes a second call, such as the destructor's after an explicit release, do nothing.
  number_ = 0;
}

void log_resting_server(Logger_server &logger, const std::string &url,
                        Log_place where) {
  std::string text = "LDAP server " + url + " failed less than " +
                     std::to_string(SERVER_REST_TIME.count()) +
                     " s ago; it is tried after the other servers.";
  logger.log<Log_level::DEBUG>(Log_message(11252, where), text.c_str());
}

}  // namespace dirgate
