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
 * view it hands out, may only be used while the hold that found it
 * lasts: once the lock is free, another connection may drop it.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_REGISTRY_H
#define VEILIX_ENGINE_DICTIONARY_REGISTRY_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../random_engine.h"
#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "term_index.h"

namespace veilix {

/* A set of terms. Implementations are immutable after construction, so any
 * number of threads may call these at once. Terms are handed out as views
 * of the dictionary's own bytes (Term_view: a view of Term's characters),
 * which live as long as the dictionary. */
template <typename Term>
class IDictionary {
 public:
  using Term_view = std::basic_string_view<typename Term::value_type,
                                           typename Term::traits_type>;

  /* True when the dictionary holds a term equal to `term`. */
  virtual bool contains(Term_view term) const = 0;
  /* One term, each distinct term with the same chance, drawn with the
   * caller's engine. */
  virtual Term_view get_random_term(Random_engine &engine) const = 0;
  virtual ~IDictionary() = default;
  /* The number of distinct terms, and term `i` (i < size()) in byte-wise
   * ascending order: the order a keyed choice of a term relies on. */
  virtual size_t size() const = 0;
  virtual Term_view term_at(size_t i) const = 0;
  /* The bytes of memory the dictionary holds: its terms and what indexes
   * them, as taken from the system. */
  virtual size_t memory_bytes() const = 0;
};

/* The dictionary of byte strings: a Term_index, whose two blocks hold the
 * terms and their order. Membership is a binary search (logarithmic), a
 * draw picks a rank (constant time). */
class Simple_dictionary final : public IDictionary<std::string> {
 public:
  /* Takes the index over. Requires at least one term. */
  explicit Simple_dictionary(Term_index terms);
  /* The terms of `terms`; none may be empty or hold a line feed. Requires
   * a non-empty set. */
  explicit Simple_dictionary(const std::set<std::string> &terms);

  Simple_dictionary(const Simple_dictionary &) = delete;
  Simple_dictionary &operator=(const Simple_dictionary &) = delete;

  bool contains(std::string_view term) const override {
    return terms_.contains(term);
  }
  /* draw(n, 1) of the engine picks the index; with one term the engine does
   * not advance. */
  std::string_view get_random_term(Random_engine &engine) const override;
  size_t size() const override { return terms_.size(); }
  std::string_view term_at(size_t i) const override { return terms_.term(i); }
  /* The two blocks and the dictionary object itself. */
  size_t memory_bytes() const override {
    return sizeof *this + terms_.memory_bytes();
  }

 private:
  Term_index terms_;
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
  quarn::Instrumented_rwlock lock;
  // Looked up by any string or view of a name (std::less<>), so that a row
  // finds its dictionary without copying the name.
  std::map<std::string, std::unique_ptr<IDictionary<std::string>>, std::less<>>
      dictionaries GUARDED_BY(lock);
};

/* The process-wide registry, created when the library is loaded. */
extern Dictionary_registry dictionary_registry;

}  // namespace veilix

#endif
