#include "key_registry.h"

#include <utility>

#include "key_file.h"

namespace veilix {

namespace {

/* The key of the file at `path`, or null with the reason in *why. The
 * file's bytes pass through secret memory only, and what the reading and
 * decoding left in registers and on the stack is wiped. */
std::shared_ptr<const Secret_key> read_key(const std::string &path,
                                           std::string *why) {
  std::shared_ptr<const Secret_key> key;
  {
    Secret_page scratch(Secret_key::size);
    auto *bytes = static_cast<unsigned char *>(scratch.data());
    if (read_key_file(path, bytes, why))
      key = std::make_shared<const Secret_key>(bytes);
  }
  wipe_key_traces();
  return key;
}

/* Why a change of the key `name` is refused: the name is taken (load) or
 * absent (replace). Always false. */
enum Refusal { TAKEN, ABSENT };
bool refuse(const std::string &path, const std::string &name, Refusal refusal,
            std::string *why) {
  *why = (refusal == TAKEN ? "a key named '" + name + "' is already loaded"
                           : "no key named '" + name + "' is loaded") +
         " (the key file " + quoted_key_path(path) + " was not opened)";
  return false;
}

}  // namespace

Key_registry::Key_registry() : lock_(0) {}

bool Key_registry::holds(const std::string &name) const {
  quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::READ);
  return keys_.count(name) != 0;
}

Key_registry::~Key_registry() { clear(); }

bool Key_registry::load(const std::string &path, const std::string &name,
                        std::string *why) {
  // A taken name is refused before the file is touched.
  if (holds(name)) return refuse(path, name, TAKEN, why);
  std::shared_ptr<const Secret_key> key = read_key(path, why);
  if (key == nullptr) return false;

  // try_emplace leaves `key` alone when the name was taken meanwhile, so the
  // refused key is wiped after the guard has released the lock.
  quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::WRITE);
  return keys_.try_emplace(name, std::move(key)).second ||
         refuse(path, name, TAKEN, why);
}

bool Key_registry::replace(const std::string &path, const std::string &name,
                           std::string *why) {
  // A name that is not loaded is refused before the file is touched.
  if (!holds(name)) return refuse(path, name, ABSENT, why);
  std::shared_ptr<const Secret_key> key = read_key(path, why);
  if (key == nullptr) return false;

  // The registry's hold of the old key ends with `old`, after the guard has
  // released the lock; a key refused because the name went meanwhile is
  // wiped then too.
  std::shared_ptr<const Secret_key> old;
  {
    quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::WRITE);
    auto it = keys_.find(name);
    if (it != keys_.end()) old = std::exchange(it->second, std::move(key));
  }
  return old != nullptr || refuse(path, name, ABSENT, why);
}

bool Key_registry::drop(const std::string &name) {
  decltype(keys_)::node_type removed;
  {
    quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::WRITE);
    removed = keys_.extract(name);
  }
  // The registry's hold ends here, after the lock is free.
  return !removed.empty();
}

std::shared_ptr<const Secret_key> Key_registry::find(
    const std::string &name) const {
  quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::READ);
  auto it = keys_.find(name);
  return it == keys_.end() ? nullptr : it->second;
}

size_t Key_registry::size() const {
  quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::READ);
  return keys_.size();
}

std::vector<std::pair<std::string, std::shared_ptr<const Secret_key>>>
Key_registry::keys() const {
  quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::READ);
  return {keys_.begin(), keys_.end()};
}

void Key_registry::clear() {
  decltype(keys_) removed;
  {
    quarn::Rwlock_guard guard(lock_, quarn::Rwlock_guard::WRITE);
    removed.swap(keys_);
  }
}

Key_registry &key_registry() {
  static Key_registry registry;
  return registry;
}

}  // namespace veilix
