/* The process-wide registry of named keys.
 *
 * A name maps to one Secret_key, held by shared ownership. A statement
 * takes find(name) once (at its NAME_init or first row) and keeps the
 * pointer for the whole statement (statement_key.h), so a drop or a
 * replace while it runs never takes away the key it uses; the key's bytes
 * are wiped when the last holder lets go. Names are byte strings compared
 * byte-wise (case and blanks count).
 *
 * Thread-safe: a reader/writer lock reported to the host's instrumentation
 * (instrument key 0), shared for find, size and keys, exclusive for the
 * insertion of load, the swap of replace, drop and clear. No key file is
 * read and no key destroyed while the lock is held.
 */
#ifndef VEILIX_ENGINE_KEY_KEY_REGISTRY_H
#define VEILIX_ENGINE_KEY_KEY_REGISTRY_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "secret_key.h"

namespace veilix {

class Key_registry {
 public:
  Key_registry();
  /* Lets go of every key (wiped unless a statement still holds one). */
  ~Key_registry();

  Key_registry(const Key_registry &) = delete;
  Key_registry &operator=(const Key_registry &) = delete;

  /* Reads the key file at `path` (format and permissions: key_file.h) and
   * registers its key as `name`. False on failure, with a reason fit for a
   * warning in *why (never a byte of the file): the name is taken (then
   * the file is not opened), or the file is refused. May throw
   * std::bad_alloc; the registry is then unchanged. */
  bool load(const std::string &path, const std::string &name, std::string *why);
  /* Reads the key file at `path` as load does and makes its key the one
   * registered as `name`, in one step under the lock: a find after the
   * swap gets the new key, while whoever holds the old one keeps it until
   * they let go. False on failure, with a reason in *why: `name` is not
   * registered (checked before the file is opened, and again at the swap),
   * or the file is refused. May throw std::bad_alloc; the registry is then
   * unchanged. */
  bool replace(const std::string &path, const std::string &name,
               std::string *why);
  /* Removes `name`; false when it is not registered. */
  bool drop(const std::string &name);
  /* The key registered as `name`, or null. */
  std::shared_ptr<const Secret_key> find(const std::string &name) const;
  /* The number of registered keys. */
  size_t size() const;
  /* Every registered name with its key, in byte-wise order of the names;
   * the caller holds the keys until it lets go of the vector. */
  std::vector<std::pair<std::string, std::shared_ptr<const Secret_key>>> keys()
      const;
  /* Removes every key. */
  void clear();

 private:
  /* Whether a key named `name` is loaded (a look under the read lock). */
  bool holds(const std::string &name) const;

  mutable quarn::Instrumented_rwlock lock_;
  std::map<std::string, std::shared_ptr<const Secret_key>> keys_
      GUARDED_BY(lock_);
};

/* The process-wide registry, created at its first use and destroyed when
 * the library is unloaded. */
Key_registry &key_registry();

}  // namespace veilix

#endif
