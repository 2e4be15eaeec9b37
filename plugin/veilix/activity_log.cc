/*
 * Carries out key and dictionary operations on their registries and logs a line about each one
 * that succeeds; a failed one returns false before its line is sent. A key's line is put together
 * from the registry's own entry, so it is built after a load or replace but before a drop. A
 * dictionary's line takes its counts under the registry's lock or from the removed entry, and is
 * sent once the lock is free.
 */
#include "activity_log.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "engine/dictionary/registry.h"
#include "engine/key/key_check_value.h"
#include "engine/key/key_registry.h"
#include "host/instrumented_lock.h"
#include "host/log.h"

namespace veilix {
namespace {

constexpr int FREE_TEXT = 11252;

void log_line(int priority, const std::string &text) noexcept {
  // The text goes in as the argument of "%s", so a percent sign in a name or path is logged as it
  // is.
  log_message(QUARN_LOG_TYPE_ERROR, QUARN_LOG_ITEM_PRIORITY, priority,
              QUARN_LOG_ITEM_SQL_ERRCODE, FREE_TEXT, QUARN_LOG_ITEM_COMPONENT,
              "plugin:veilix", QUARN_LOG_ITEM_MESSAGE, "%s", text.c_str());
}

std::string key_line(const char *what, const std::string &name,
                     const std::string &path) {
  // The shared pointer keeps the key alive while its check value is computed, even if another
  // thread drops the name meanwhile. A name that is not found gives a line without a check value.
  std::shared_ptr<const Secret_key> key = key_registry().find(name);
  std::string text = "Key '" + name + "' " + what;
  if (key != nullptr) text += " (check value " + key_check_value(*key) + ")";
  if (!path.empty()) text += " from '" + path + "'";
  return text + ".";
}

}  // namespace

void log_info(const std::string &text) noexcept {
  log_line(QUARN_LOG_PRIO_INFORMATION, text);
}

void log_warning(const std::string &text) noexcept {
  log_line(QUARN_LOG_PRIO_WARNING, text);
}

bool load_key(const std::string &path, const std::string &name,
              std::string *why) {
  if (!key_registry().load(path, name, why)) return false;
  log_info(key_line("loaded", name, path));
  return true;
}

bool replace_key(const std::string &path, const std::string &name,
                 std::string *why) {
  if (!key_registry().replace(path, name, why)) return false;
  log_info(key_line("replaced", name, path));
  return true;
}

bool drop_key(const std::string &name) {
  // The check value is read before the drop, while the key is still there.
  std::string line = key_line("dropped", name, "");
  if (!key_registry().drop(name)) return false;
  log_info(line);
  return true;
}

bool load_dictionary(const std::string &path, const std::string &name,
                     std::string *why) {
  auto started = std::chrono::steady_clock::now();
  // Unlike the key registry's calls, this one returns true on failure.
  if (dictionary_registry.load_dictionary(path, name, why)) return false;
  std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - started;
  // Both stay 0 if another thread drops the name between the load and this lookup; the line is
  // written all the same.
  std::size_t terms = 0, bytes = 0;
  {
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::READ);
    auto found = dictionary_registry.dictionaries.find(name);
    if (found != dictionary_registry.dictionaries.end()) {
      terms = found->second->size();
      bytes = found->second->memory_bytes();
    }
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", took.count());
  log_info("Dictionary '" + name + "' loaded from '" + path +
           "': " + std::to_string(terms) + " terms, " + std::to_string(bytes) +
           " bytes, " + seconds + " s.");
  return true;
}

bool drop_dictionary(const std::string &name) {
  decltype(dictionary_registry.dictionaries)::node_type removed;
  {
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::WRITE);
    // Extracting unlinks the entry without destroying it; an unknown name gives an empty handle.
    removed = dictionary_registry.dictionaries.extract(name);
  }
  // The entry is out of the map under the lock; its dictionary, which no
  // reader can reach any more, is destroyed after the lock is free.
  if (!removed) return false;
  log_info("Dictionary '" + name + "' dropped: " +
           std::to_string(removed.mapped()->size()) + " terms, " +
           std::to_string(removed.mapped()->memory_bytes()) + " bytes.");
  return true;
}

}  // namespace veilix
