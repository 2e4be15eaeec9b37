/* The key a keyed function's statement uses (pseudo_*, fpe_*).
 *
 * A statement looks a key name up in the key registry at its first use (at
 * NAME_init when the name is a constant) and holds the key it found, by
 * shared ownership, until the statement ends. Every later row that names it
 * gets that same key, so a drop or a gen_key_replace meanwhile changes
 * nothing for the statement: its rows all use the key it started with, and
 * the next statement looks again (key_registry.h). A name not loaded at its
 * use is looked up again when a later row names it after another name.
 *
 * Threads: one object belongs to one call's state, used by one thread at a
 * time.
 */
#ifndef VEILIX_STATEMENT_KEY_H
#define VEILIX_STATEMENT_KEY_H

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/key/key_registry.h"
#include "engine/key/secret_key.h"

namespace veilix {

class Statement_key {
 public:
  /* When `name` is not the name of the last completed use, finds its key
   * (the one the statement holds, else the registry's) and calls
   * rekey(key), with the key or null when no key of that name is loaded, so
   * that the caller remakes what it builds from the key. Otherwise does
   * nothing. An exception, of the lookup or of rekey, leaves the next use to
   * look up again. */
  template <typename Rekey>
  void use(std::string_view name, Rekey &&rekey) {
    if (current_ && name == name_) return;
    current_ = false;
    name_.assign(name);
    key_ = held(name_);
    rekey(key_.get());
    current_ = true;
  }

 private:
  /* The key the statement holds for `name`; else the registry's, which the
   * statement then holds to its end. */
  std::shared_ptr<const Secret_key> held(const std::string &name) {
    // A statement names few keys: a scan beats a map here.
    for (const auto &[held_name, key] : held_)
      if (held_name == name) return key;
    std::shared_ptr<const Secret_key> key = key_registry().find(name);
    if (key != nullptr) held_.emplace_back(name, key);
    return key;
  }

  bool current_ = false;  // name_ and key_ are those of a completed use
  std::string name_;
  std::shared_ptr<const Secret_key> key_;
  std::vector<std::pair<std::string, std::shared_ptr<const Secret_key>>>
      held_;  // every key the statement has used, by name
};

}  // namespace veilix

#endif
