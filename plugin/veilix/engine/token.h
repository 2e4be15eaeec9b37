/* The token interface and the record one generation works on.
 *
 * A token produces one piece of a generated value. A Generator (generator.h)
 * runs its tokens in order over one Token_context; each token appends its
 * piece to the context's output. Tokens are immutable after construction, so
 * one token may be run by several threads at once; only the engine it is
 * handed changes.
 *
 * Result types: byte strings (std::string) and vectors of signed 64-bit
 * integers (Int_vector, used by gen_range only).
 */
#ifndef VEILIX_ENGINE_TOKEN_H
#define VEILIX_ENGINE_TOKEN_H

#include <cstdint>
#include <string>
#include <vector>

#include "random_engine.h"

struct charset_info;

namespace veilix {

using Int_vector = std::vector<int64_t>;

/* The in/out record of one generation. The context owns nothing: `input`
 * and `output` point at buffers of the caller (for a loadable-function call,
 * buffers of its Call_state that are reused from row to row, so a steady
 * row allocates nothing).
 *  - failed:  set by a token that cannot produce a value (a soft failure);
 *             the generator then empties the output and stops.
 *  - charset: the host's system character set; not read by the built-in
 *             tokens.
 *  - input:   the value to be masked or tested, or null for pure
 *             generation. Tokens only read it.
 *  - output:  the value being built. A token appends its piece to it and
 *             never shortens it; it must not be null while a token runs. A
 *             token that passes its input through appends *input. */
template <typename R>
struct Token_context {
  bool failed = false;
  const charset_info *charset = nullptr;
  const R *input = nullptr;
  R *output = nullptr;
};

/* One piece of a generated value. */
template <typename R>
class IToken {
 public:
  /* Appends one piece to *context.output, drawing from `engine` as needed,
   * or sets context.failed. May throw on exhausted memory or on an input
   * that violates the token's stated precondition. */
  virtual void generate(Random_engine &engine,
                        Token_context<R> &context) const = 0;
  /* False for a token that never draws: its generate never touches the
   * engine it is handed, so a generator may hand it any engine and skip
   * finding the calling thread's one. */
  virtual bool draws() const { return true; }
  virtual ~IToken() = default;
};

}  // namespace veilix

#endif
