#include "search_cache.h"

#include <utility>

namespace dirgate {

Search_cache::Search_cache(std::size_t capacity) : capacity_(capacity) {}

std::string Search_cache::key_of(std::string_view name,
                                 std::string_view auth_string) {
  // A login name holds no zero byte, so the first one ends it: two logins
  // share a key only when both parts are the same.
  std::string key;
  key.reserve(name.size() + 1 + auth_string.size());
  key.append(name).push_back('\0');
  key.append(auth_string);
  return key;
}

std::uint64_t Search_cache::generation() const {
  quarn::Instrumented_lock_guard lock(mutex_);
  return generation_;
}

std::shared_ptr<const Kept_searches> Search_cache::find(const std::string &key,
                                                        Clock::time_point now) {
  std::shared_ptr<const Kept_searches> dropped;  // freed after the lock
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  Order::iterator entry = found->second;
  if (entry->expires <= now) {
    dropped = std::move(entry->answer);
    index_.erase(found);
    order_.erase(entry);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, entry);
  return entry->answer;
}

bool Search_cache::keep(const std::string &key, Kept_searches answer,
                        Clock::time_point expires, std::uint64_t generation) {
  if (capacity_ == 0) return false;
  // The entry is made before the lock is taken, and what it replaces or
  // pushes out is freed after it is released.
  Order fresh;
  fresh.push_back(Entry{
      key, std::make_shared<const Kept_searches>(std::move(answer)), expires});
  Order gone;
  quarn::Instrumented_lock_guard lock(mutex_);
  if (generation != generation_) return false;
  auto found = index_.find(key);
  if (found != index_.end()) {
    gone.splice(gone.end(), order_, found->second);
    index_.erase(found);
  }
  while (order_.size() >= capacity_) {
    index_.erase(order_.back().key);
    gone.splice(gone.end(), order_, std::prev(order_.end()));
  }
  order_.splice(order_.begin(), fresh);
  index_.emplace(order_.front().key, order_.begin());
  return true;
}

void Search_cache::forget(const std::string &key) {
  Order gone;
  quarn::Instrumented_lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return;
  gone.splice(gone.end(), order_, found->second);
  index_.erase(found);
}

void Search_cache::clear() {
  Order gone;
  std::unordered_map<std::string_view, Order::iterator> gone_index;
  quarn::Instrumented_lock_guard lock(mutex_);
  ++generation_;
  gone.swap(order_);
  gone_index.swap(index_);
}

std::size_t Search_cache::size() const {
  quarn::Instrumented_lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace dirgate
