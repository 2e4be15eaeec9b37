/* Search_cache: what the searches of a login found, kept for a set time
 * (dirgate_cache_ttl), so that a later login of the same name asks the
 * directory only to prove the password.
 *
 * An entry is keyed by the login name and the account's authentication
 * string, and holds what the user search and the group search answered:
 * the user's DN and the server that found it, the group names and whether
 * the mapping applies to them; or that no entry matches the name. Nothing
 * derived from a password is kept: the bind that proves it is never
 * skipped.
 *
 * At most `capacity` entries (100,000 in the plug-in) are kept; a new entry
 * beyond that pushes out the one used least recently. An entry ends when
 * its time has passed (it is dropped when it is next looked up, or pushed
 * out), when forget() drops it, and when clear() empties the cache.
 *
 * clear() also starts a new generation. A login reads the generation before
 * it takes its snapshot of the configuration and hands it to keep(): an
 * answer found under settings that an assignment has since replaced is not
 * kept, however the login and the assignment interleave.
 *
 * Thread-safe: one mutex, held only for the lookup or change itself (no
 * allocation of a kept answer's contents happens under it, and no call to
 * the directory, the log or the store).
 */
#ifndef DIRGATE_SEARCH_CACHE_H
#define DIRGATE_SEARCH_CACHE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"

namespace dirgate {

/* The answers of one login's searches. */
struct Kept_searches {
  /* False: the user search found no entry for the name (on every server
   * asked); the other fields are empty. */
  bool user_found = true;
  std::string dn;     /* the user's DN */
  std::string server; /* URL of the server that found it */
  /* Whether the group search found entries, so that the mapping applies
   * (an empty set then still goes through it); false: the login proceeds
   * as its account. */
  bool groups_found = false;
  std::set<std::string> groups;
};

class Search_cache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_ENTRIES = 100000;

  explicit Search_cache(std::size_t capacity = MAX_ENTRIES);
  Search_cache(const Search_cache &) = delete;
  Search_cache &operator=(const Search_cache &) = delete;

  /* The key of a login: its name and its account's authentication string
   * (the text up to a zero byte; the name holds none). */
  static std::string key_of(std::string_view name,
                            std::string_view auth_string);

  /* The current generation (see above). */
  std::uint64_t generation() const;

  /* The answer kept for `key` and still in time at `now`, or null. A found
   * entry becomes the most recently used; one whose time has passed is
   * dropped. */
  std::shared_ptr<const Kept_searches> find(const std::string &key,
                                            Clock::time_point now);

  /* Keeps `answer` for `key` until `expires`, replacing what was kept for
   * it, unless the cache's generation is no longer `generation`. Returns
   * whether it was kept. */
  bool keep(const std::string &key, Kept_searches answer,
            Clock::time_point expires, std::uint64_t generation);

  /* Drops what is kept for `key`. */
  void forget(const std::string &key);

  /* Drops every entry and starts a new generation. */
  void clear();

  /* The number of entries kept (those whose time has passed included, until
   * they are looked up or pushed out). */
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Kept_searches> answer;
    Clock::time_point expires;
  };
  using Order = std::list<Entry>; /* most recently used first */

  const std::size_t capacity_;
  mutable quarn::Instrumented_mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  /* Keys are views of the entries' own keys, which a list node keeps in
   * place for as long as the entry lives. */
  std::unordered_map<std::string_view, Order::iterator> index_
      GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

}  // namespace dirgate

#endif
