/*
 * Bridges the context-based call to the direct form: the piece goes after what the output already
 * holds, and a false return becomes context.failed with those earlier bytes kept.
 */
#include "dictionary_token.h"

#include <cassert>

namespace veilix {

void Dictionary_token::generate(Random_engine &engine,
                                Token_context<std::string> &context) const {
  assert(!is_blocklist_ || context.input != nullptr);
  const std::string_view input = context.input != nullptr
                                     ? std::string_view(*context.input)
                                     : std::string_view();
  if (!write_piece(engine_ref(engine), input, *context.output,
                   context.output->size()))
    context.failed = true;
}

}  // namespace veilix
