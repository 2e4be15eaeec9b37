#include "login_cache.h"

#include <utility>

#include "connection.h"
#include "log_server.h"
#include "login_rejection.h"
#include "statistics.h"

namespace dirgate {

Kept_answer::Kept_answer(Search_cache *cache, int ttl, std::uint64_t generation,
                         const std::string &name,
                         const std::string &auth_string) {
  if (cache == nullptr || ttl <= 0) return;
  cache_ = cache;
  ttl_ = ttl;
  generation_ = generation;
  key_ = Search_cache::key_of(name, auth_string);
  kept_ = cache->find(key_, Search_cache::Clock::now());
}

const std::string &Kept_answer::server() const {
  static const std::string none;
  return kept_ ? kept_->server : none;
}

const Kept_searches *Kept_answer::use_on(const Ldap_connection *connection) {
  if (!kept_) return nullptr;
  if (connection == nullptr || connection->url != kept_->server) {
    // Found on another server: this login searches where it is.
    kept_.reset();
    return nullptr;
  }
  used_ = true;
  return kept_.get();
}

Status Kept_answer::refuse_unknown_user(const Step_context &step,
                                        const std::string &name) {
  used_ = true;
  std::string text = "No directory entry matched the login name '" + name +
                     "' when it was searched for within dirgate_cache_ttl; "
                     "the login is refused.";
  step.services.logger.log<Log_level::ERROR>(11252, text.c_str());
  step.rejection.note(
      Rejection::UNKNOWN_USER, 0, nullptr,
      "no directory entry matches the login name (a search within "
      "dirgate_cache_ttl found none)");
  return Status::failure(Failed_step::USER_SEARCH);
}

void Kept_answer::after_password(const Status &bind) {
  if (!used_ || bind.ok()) return;
  if (bind.ldap_rc() != LDAP_INVALID_CREDENTIALS &&
      bind.ldap_rc() != LDAP_NO_SUCH_OBJECT)
    return;
  cache_->forget(key_);
  kept_.reset();
}

void Kept_answer::keep(Statistics &statistics,
                       std::chrono::steady_clock::time_point began,
                       bool user_absent, bool proved,
                       const Ldap_connection *connection, const std::string &dn,
                       bool groups_read, bool groups_found,
                       const std::set<std::string> &groups) {
  if (cache_ == nullptr) return;
  Statistics::add(used_ ? statistics.cache_hits : statistics.cache_misses);
  if (used_) return;
  Kept_searches answer;
  if (user_absent) {
    answer.user_found = false;
  } else {
    // Only what a login proved is kept: a password the directory accepted
    // for the DN found, and groups read in full (a mapping list that names
    // none of them is the mapping's answer, not the search's).
    if (!proved || !groups_read || connection == nullptr || dn.empty()) return;
    answer.dn = dn;
    answer.server = connection->url;
    answer.groups_found = groups_found;
    answer.groups = groups;
  }
  // The time counts from the login's start, before its searches were made.
  cache_->keep(key_, std::move(answer), began + std::chrono::seconds(ttl_),
               generation_);
}

}  // namespace dirgate
