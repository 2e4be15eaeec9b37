/* Kept_answer: one login's use of the kept search answers (search_cache.h).
 *
 * With the cache on (a Search_cache and a time above 0), a login whose name
 * and authentication string were searched for within the time takes what
 * those searches found instead of searching, as long as it works on the
 * server that found them: a login on another server searches there, and
 * uses no kept answer after that. A name kept as having no entry is refused
 * before any connection is taken; a refused bind of a kept DN ends its
 * entry. At the end of the login what its searches found is kept, and the
 * login counts as a hit or a miss.
 *
 * Made for one login and used on its thread; the cache guards itself.
 */
#ifndef DIRGATE_LOGIN_CACHE_H
#define DIRGATE_LOGIN_CACHE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "login_context.h"
#include "search_cache.h"
#include "status.h"

namespace dirgate {

struct Ldap_connection;

class Kept_answer {
 public:
  /* Looks the login of `name` with `auth_string` up in `cache` when it is
   * on (`cache` not null, `ttl` above 0). `generation` is the cache's,
   * read before the login took its settings. */
  Kept_answer(Search_cache *cache, int ttl, std::uint64_t generation,
              const std::string &name, const std::string &auth_string);
  Kept_answer(const Kept_answer &) = delete;
  Kept_answer &operator=(const Kept_answer &) = delete;

  /* A kept answer was found, and it says the name has no entry. */
  bool user_unknown() const { return kept_ && !kept_->user_found; }
  /* The server a kept answer was found on; empty when none is held. */
  const std::string &server() const;

  /* The kept answer when it was found on `connection`'s server (the login
   * then counts as using it); otherwise null, and the answer is dropped. */
  const Kept_searches *use_on(const Ldap_connection *connection);

  /* Refuses the login of a name kept as having no entry. */
  Status refuse_unknown_user(const Step_context &step, const std::string &name);

  /* After the user's bind: a bind of a kept DN that the directory refused
   * (invalid credentials, no such object: the entry may have moved) ends
   * the entry. */
  void after_password(const Status &bind);

  /* At the end of the login: counts it as a hit or a miss and, when it
   * searched, keeps what it proved: that no entry matches the name
   * (`user_absent`), or the DN a password was accepted for (`proved`) on
   * `connection` with the groups when they were read in full
   * (`groups_read`; `groups_found`: the mapping applies to `groups`). The
   * time counts from `began`. */
  void keep(Statistics &statistics, std::chrono::steady_clock::time_point began,
            bool user_absent, bool proved, const Ldap_connection *connection,
            const std::string &dn, bool groups_read, bool groups_found,
            const std::set<std::string> &groups);

 private:
  Search_cache *cache_ = nullptr; /* null: the cache is off */
  int ttl_ = 0;
  std::uint64_t generation_ = 0;
  std::string key_;
  std::shared_ptr<const Kept_searches> kept_;
  bool used_ = false;
};

}  // namespace dirgate

#endif
