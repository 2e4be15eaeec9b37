#include "registry.h"

#include <utility>

#include "dictionary_file.h"

namespace veilix {

Dictionary_registry dictionary_registry;

Simple_dictionary::Simple_dictionary(std::set<std::string> terms)
    : terms_(std::move(terms)) {
  term_index_.reserve(terms_.size());
  for (const std::string &term : terms_) term_index_.push_back(&term);
}

bool Simple_dictionary::contains(const std::string &term) const {
  return terms_.find(term) != terms_.end();
}

const std::string &Simple_dictionary::get_random_term(
    Random_engine &engine) const {
  // draw_one(n) is draw(n, 1) without the vector; one term: no advance.
  return *term_index_[engine.draw_one(term_index_.size())];
}

Dictionary_registry::Dictionary_registry() : lock(0) {}

bool Dictionary_registry::load_dictionary(const std::string &path,
                                          const std::string &name) {
  std::set<std::string> terms;
  if (!read_dictionary_file(path, terms)) return true;
  if (terms.empty()) return true;
  auto dictionary = std::make_unique<Simple_dictionary>(std::move(terms));

  // try_emplace leaves `dictionary` alone when the name is taken, so a
  // refused dictionary is destroyed after the guard has released the lock.
  Rwlock_guard guard(lock, Rwlock_guard::WRITE);
  return !dictionaries.try_emplace(name, std::move(dictionary)).second;
}

}  // namespace veilix
