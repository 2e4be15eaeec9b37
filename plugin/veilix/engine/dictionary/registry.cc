#include "registry.h"

#include <new>
#include <utility>

#include "dictionary_file.h"

namespace veilix {

Dictionary_registry dictionary_registry;

Simple_dictionary::Simple_dictionary(Term_index terms)
    : terms_(std::move(terms)) {}

Simple_dictionary::Simple_dictionary(const std::set<std::string> &terms)
    : terms_(Term_index::of_terms(terms)) {}

std::string_view Simple_dictionary::get_random_term(
    Random_engine &engine) const {
  // draw_one(n) is draw(n, 1) without the vector; one term: no advance.
  return terms_.term(engine.draw_one(terms_.size()));
}

Dictionary_registry::Dictionary_registry() : lock(0) {}

bool Dictionary_registry::load_dictionary(const std::string &path,
                                          const std::string &name) {
  std::string why;
  return load_dictionary(path, name, &why);
}

bool Dictionary_registry::load_dictionary(const std::string &path,
                                          const std::string &name,
                                          std::string *why) {
  auto refuse_taken = [&] {
    *why = "a dictionary named '" + name + "' is already loaded";
    return true;
  };
  {
    // A taken name is refused before the file is touched.
    quarn::Rwlock_guard guard(lock, quarn::Rwlock_guard::READ);
    if (dictionaries.count(name) != 0) return refuse_taken();
  }
  std::unique_ptr<IDictionary<std::string>> dictionary;
  try {
    Term_index terms;
    if (!read_dictionary_file(path, terms, why)) return true;
    if (terms.size() == 0) {
      *why = "the dictionary file holds no term";
      return true;
    }
    dictionary = std::make_unique<Simple_dictionary>(std::move(terms));
  } catch (const std::bad_alloc &) {
    // A large file is the likely cause; what was built is freed by now.
    *why = "out of memory while loading the dictionary file";
    return true;
  }

  // try_emplace leaves `dictionary` alone when the name is taken, so a
  // refused dictionary is destroyed after the guard has released the lock.
  bool inserted;
  {
    quarn::Rwlock_guard guard(lock, quarn::Rwlock_guard::WRITE);
    inserted = dictionaries.try_emplace(name, std::move(dictionary)).second;
  }
  return !inserted && refuse_taken();
}

Dictionary_totals Dictionary_registry::totals() {
  Dictionary_totals totals;
  quarn::Rwlock_guard guard(lock, quarn::Rwlock_guard::READ);
  totals.dictionaries = dictionaries.size();
  for (const auto &[name, dictionary] : dictionaries) {
    totals.terms += dictionary->size();
    totals.memory_bytes += dictionary->memory_bytes();
  }
  return totals;
}

std::vector<std::pair<std::string, size_t>> Dictionary_registry::term_counts() {
  std::vector<std::pair<std::string, size_t>> counts;
  quarn::Rwlock_guard guard(lock, quarn::Rwlock_guard::READ);
  counts.reserve(dictionaries.size());
  for (const auto &[name, dictionary] : dictionaries)
    counts.emplace_back(name, dictionary->size());
  return counts;
}

}  // namespace veilix
