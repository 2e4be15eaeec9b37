/* Dictionaries and the process-wide registry that holds them.
 *
 * A dictionary is a named, immutable set of byte-string terms loaded from a
 * text file (format: dictionary_file.h). Terms and names compare byte-wise
 * (unsigned bytes, a prefix sorts first): case and blanks are significant.
 *
 * The one registry, `dictionary_registry`, lives from library load to
 * unload; every connection shares it. Its `dictionaries` map is used
 * directly by the callers, always under a Rwlock_guard on its `lock`: READ
 * for lookups, WRITE for insertion and removal. A dictionary, and any term
 * reference it hands out, may only be used while the hold that found it
 * lasts: once the lock is free, another connection may drop it.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_REGISTRY_H
#define VEILIX_ENGINE_DICTIONARY_REGISTRY_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/rwlock_guard.h"
#include "../random_engine.h"

namespace veilix {

/* A set of terms. Implementations are immutable after construction, so any
 * number of threads may call these at once. */
template <typename Term>
class IDictionary {
 public:
  /* True when the dictionary holds a term equal to `term`. */
  virtual bool contains(const Term &term) const = 0;
  /* One term, each distinct term with the same chance, drawn with the
   * caller's engine. The reference lives as long as the dictionary. */
  virtual const Term &get_random_term(Random_engine &engine) const = 0;
  virtual ~IDictionary() = default;
  /* The number of distinct terms, and term `i` (i < size()) in byte-wise
   * ascending order: the order a keyed choice of a term relies on. */
  virtual size_t size() const = 0;
  virtual const Term &term_at(size_t i) const = 0;
  /* The bytes of memory the dictionary holds: its terms and what indexes
   * them, without the allocator's own overhead. */
  virtual size_t memory_bytes() const = 0;
};

/* The dictionary of byte strings: an ordered set for membership
 * (logarithmic) and an index over it for drawing (constant time). */
class Simple_dictionary final : public IDictionary<std::string> {
 public:
  /* Takes the terms over. Requires a non-empty set. */
  explicit Simple_dictionary(std::set<std::string> terms);

  Simple_dictionary(const Simple_dictionary &) = delete;
  Simple_dictionary &operator=(const Simple_dictionary &) = delete;

  bool contains(const std::string &term) const override;
  /* draw(n, 1) of the engine picks the index; with one term the engine does
   * not advance. */
  const std::string &get_random_term(Random_engine &engine) const override;
  size_t size() const override { return term_index_.size(); }
  const std::string &term_at(size_t i) const override {
    return *term_index_[i];
  }
  size_t memory_bytes() const override { return memory_bytes_; }

 private:
  std::set<std::string> terms_;
  std::vector<const std::string *> term_index_;  // into terms_, ascending
  size_t memory_bytes_;                          // counted at construction
};

/* What the registry holds at one moment. */
struct Dictionary_totals {
  size_t dictionaries = 0;
  size_t terms = 0;         // distinct terms of each, added up
  size_t memory_bytes = 0;  // IDictionary::memory_bytes, added up
};

class Dictionary_registry {
 public:
  /* Creates the lock (host instrument key 0) and an empty map. */
  Dictionary_registry();
  /* Destroys every dictionary, then gives the lock's instrument back. */
  ~Dictionary_registry() = default;

  Dictionary_registry(const Dictionary_registry &) = delete;
  Dictionary_registry &operator=(const Dictionary_registry &) = delete;

  /* Reads the file at `path` (opened as given) and registers its terms as
   * `name`. True on failure: the file cannot be opened, it yields no term,
   * or `name` is already registered; then the registry is unchanged. The
   * file is read and the dictionary built without the lock; only the name
   * check and the insertion hold it, exclusively. May throw std::bad_alloc
   * (the registry is then unchanged). Thread-safe. */
  bool load_dictionary(const std::string &path, const std::string &name);
  /* The same, with the reason of a failure in *why, a text fit for a
   * warning: `name` is already registered (checked before the file is
   * opened, and again at the insertion), the file is refused
   * (read_dictionary_file says why), it holds no term, or the memory ran
   * out while it was read or the dictionary built. Throws nothing but a
   * std::bad_alloc of the reason's text. */
  bool load_dictionary(const std::string &path, const std::string &name,
                       std::string *why);

  /* The counts of the registry, read under one shared hold. */
  Dictionary_totals totals();
  /* Every registered name with its number of terms, in byte-wise order of
   * the names. */
  std::vector<std::pair<std::string, size_t>> term_counts();

  // Declared first so that it is destroyed last, after the dictionaries.
  Instrumented_rwlock lock;
  std::map<std::string, std::unique_ptr<IDictionary<std::string>>> dictionaries;
};

/* The process-wide registry, created when the library is loaded. */
extern Dictionary_registry dictionary_registry;

}  // namespace veilix

#endif
