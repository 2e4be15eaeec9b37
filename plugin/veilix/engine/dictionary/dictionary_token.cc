/*
 * Produces a token's output in up to two lookups of the shared registry: in blocklist mode a
 * membership test on the input, which can end the call early, then the random draw that both modes
 * share.
 */
#include "dictionary_token.h"

#include <cassert>
#include <utility>

#include "registry.h"

namespace veilix {

Dictionary_token::Dictionary_token(std::string dictionary_name)
    : is_blocklist_(false), dictionary_name_(std::move(dictionary_name)) {}

Dictionary_token::Dictionary_token(std::string dictionary_name,
                                   std::string blocklist_name)
    : is_blocklist_(true),
      dictionary_name_(std::move(dictionary_name)),
      blocklist_name_(std::move(blocklist_name)) {}

void Dictionary_token::generate(Random_engine &engine,
                                Token_context<std::string> &context) const {
  Dictionary_registry &registry = dictionary_registry;
  if (is_blocklist_) {
    assert(context.input != nullptr);
    // Kept outside the block so that the answer outlives the first hold, which ends before the
    // second is taken; the registry may change in between.
    bool listed;
    {
      Rwlock_guard guard(registry.lock, Rwlock_guard::READ);
      auto found = registry.dictionaries.find(blocklist_name_);
      if (found == registry.dictionaries.end()) {
        context.failed = true;
        return;
      }
      listed = found->second->contains(*context.input);
    }
    if (!listed) {
      // Nothing is drawn here, so the engine does not advance.
      context.output->append(*context.input);
      return;
    }
  }

  Rwlock_guard guard(registry.lock, Rwlock_guard::READ);
  auto found = registry.dictionaries.find(dictionary_name_);
  if (found == registry.dictionaries.end()) {
    // A listed input also fails here, with nothing appended, rather than passing through.
    context.failed = true;
    return;
  }
  // Copied while the hold lasts: the term dies with its dictionary.
  context.output->append(found->second->get_random_term(engine));
}

}  // namespace veilix
