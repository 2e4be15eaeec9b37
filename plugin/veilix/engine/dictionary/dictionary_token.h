/* The token that draws a term from a registered dictionary, or, in blocklist
 * mode, replaces its input by such a term when another dictionary holds the
 * input.
 *
 * The token keeps dictionary names only, never a dictionary: each generation
 * looks the names up in `dictionary_registry` under a read hold, and copies
 * the drawn term into the output before the hold ends, because another
 * connection may drop the dictionary as soon as the lock is free.
 *
 * The names are views: the token does not own their bytes, which must stay
 * valid while it generates. A function's row makes its token of the row's
 * arguments (frame.h, bind_token), so a row copies no name and allocates
 * nothing. Two tokens compare equal when they view the same bytes in the
 * same mode: the comparison never reads the bytes, so a kept token whose
 * names are gone may still be compared with a new one.
 *
 * Generation (appends to the output, or fails):
 *  - plain: a random term of `dictionary_name`; fails when it is not
 *    registered. The input is ignored.
 *  - blocklist: requires an input. When `blocklist_name` is not
 *    registered, fails. When that dictionary does not hold the input, the
 *    input passes through unchanged (the replacement dictionary is then not
 *    needed). Else a random term of `dictionary_name`, as in plain mode.
 * generate sets context.failed on a failure; the direct form (token.h)
 * returns false and leaves the piece empty, which a function gives as NULL
 * (no term is empty). Immutable after construction; safe to run on several
 * threads at once with different engines.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_DICTIONARY_TOKEN_H
#define VEILIX_ENGINE_DICTIONARY_DICTIONARY_TOKEN_H

#include <string>
#include <string_view>

#include "../token.h"
#include "registry.h"

namespace veilix {

class Dictionary_token final : public IToken<std::string> {
 public:
  /* Plain drawing from `dictionary_name`. */
  explicit Dictionary_token(std::string_view dictionary_name)
      : is_blocklist_(false), dictionary_name_(dictionary_name) {}
  /* Blocklist mode: inputs held by `blocklist_name` are replaced by terms of
   * `dictionary_name`. */
  Dictionary_token(std::string_view dictionary_name,
                   std::string_view blocklist_name)
      : is_blocklist_(true),
        dictionary_name_(dictionary_name),
        blocklist_name_(blocklist_name) {}

  void generate(Random_engine &engine,
                Token_context<std::string> &context) const override;

  /* The direct form: `out` becomes its first `at` bytes and the piece for
   * `input`; false, with only the `at` bytes left, on a failure. */
  template <typename Engine_of>
  bool write_piece(const Engine_of &engine_of, std::string_view input,
                   std::string &out, size_t at) const {
    Dictionary_registry &registry = dictionary_registry;
    out.resize(at);
    if (is_blocklist_) {
      bool listed;
      {
        quarn::Rwlock_guard guard(registry.lock, quarn::Rwlock_guard::READ);
        auto found = registry.dictionaries.find(blocklist_name_);
        if (found == registry.dictionaries.end()) return false;
        listed = found->second->contains(input);
      }
      if (!listed) {
        out.append(input);
        return true;
      }
    }
    quarn::Rwlock_guard guard(registry.lock, quarn::Rwlock_guard::READ);
    auto found = registry.dictionaries.find(dictionary_name_);
    if (found == registry.dictionaries.end()) return false;
    // Copied while the hold lasts: the term dies with its dictionary.
    out.append(found->second->get_random_term(engine_of()));
    return true;
  }

  /* Same mode and the same bytes viewed (not compared byte for byte). */
  bool operator==(const Dictionary_token &other) const {
    auto same = [](std::string_view a, std::string_view b) {
      return a.data() == b.data() && a.size() == b.size();
    };
    return is_blocklist_ == other.is_blocklist_ &&
           same(dictionary_name_, other.dictionary_name_) &&
           same(blocklist_name_, other.blocklist_name_);
  }

  bool is_blocklist() const { return is_blocklist_; }
  std::string_view dictionary_name() const { return dictionary_name_; }
  std::string_view blocklist_name() const { return blocklist_name_; }

 private:
  bool is_blocklist_;
  std::string_view dictionary_name_;
  std::string_view blocklist_name_;  // empty in plain mode
};

}  // namespace veilix

#endif
