/* The token that draws a term from a registered dictionary, or, in blocklist
 * mode, replaces its input by such a term when another dictionary holds the
 * input.
 *
 * The token keeps dictionary names only, never a dictionary: each generation
 * looks the names up in `dictionary_registry` under a read hold, and copies
 * the drawn term into the output before the hold ends, because another
 * connection may drop the dictionary as soon as the lock is free.
 *
 * Generation (appends to *context.output, or sets context.failed):
 *  - plain: a random term of `dictionary_name`; fails when it is not
 *    registered. The input is ignored.
 *  - blocklist: requires context.input. When `blocklist_name` is not
 *    registered, fails. When that dictionary does not hold the input, the
 *    input passes through unchanged (the replacement dictionary is then not
 *    needed). Else a random term of `dictionary_name`, as in plain mode.
 * Immutable after construction; safe to run on several threads at once with
 * different engines.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_DICTIONARY_TOKEN_H
#define VEILIX_ENGINE_DICTIONARY_DICTIONARY_TOKEN_H

#include <string>

#include "../token.h"

namespace veilix {

class Dictionary_token final : public IToken<std::string> {
 public:
  /* Plain drawing from `dictionary_name`. */
  explicit Dictionary_token(std::string dictionary_name);
  /* Blocklist mode: inputs held by `blocklist_name` are replaced by terms of
   * `dictionary_name`. */
  Dictionary_token(std::string dictionary_name, std::string blocklist_name);

  void generate(Random_engine &engine,
                Token_context<std::string> &context) const override;

  bool is_blocklist() const { return is_blocklist_; }
  const std::string &dictionary_name() const { return dictionary_name_; }
  const std::string &blocklist_name() const { return blocklist_name_; }

 private:
  bool is_blocklist_;
  std::string dictionary_name_;
  std::string blocklist_name_;  // empty in plain mode
};

}  // namespace veilix

#endif
