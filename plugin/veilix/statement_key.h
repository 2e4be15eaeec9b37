/* The key a keyed function's statement uses (pseudo_*, fpe_*).
 *
 * A statement looks its key up in the key registry once, at its first use
 * (at NAME_init when the name is a constant), and again only when a row
 * names another key. It holds the key it found by shared ownership until
 * then or until the statement ends, so a drop meanwhile does not take the
 * key from it (key_registry.h).
 *
 * Threads: one object belongs to one call's state, used by one thread at a
 * time.
 */
#ifndef VEILIX_STATEMENT_KEY_H
#define VEILIX_STATEMENT_KEY_H

#include <memory>
#include <string>
#include <string_view>

#include "engine/key/key_registry.h"
#include "engine/key/secret_key.h"

namespace veilix {

class Statement_key {
 public:
  /* When `name` is not the name of the last completed use, looks it up and
   * calls rekey(key), with the key found or null when no key of that name
   * is loaded, so that the caller remakes what it builds from the key.
   * Otherwise does nothing. An exception, of the lookup or of rekey, leaves
   * the next use to look up again. */
  template <typename Rekey>
  void use(std::string_view name, Rekey &&rekey) {
    if (current_ && name == name_) return;
    current_ = false;
    name_.assign(name);
    key_ = key_registry().find(name_);
    rekey(key_.get());
    current_ = true;
  }

 private:
  bool current_ = false;  // name_ and key_ are those of a completed use
  std::string name_;
  std::shared_ptr<const Secret_key> key_;
};

}  // namespace veilix

#endif
