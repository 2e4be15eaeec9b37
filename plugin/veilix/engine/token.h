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

/* One piece of a generated value.
 *
 * A final token class that a loadable function runs on its own (frame.h,
 * Token_call_state) also offers its piece in a direct form, on which its
 * generate is built, so that the piece is made in one place whichever way
 * it is run:
 *   template <typename Engine_of>
 *   void write_piece(const Engine_of &engine_of, std::string_view input,
 *                    R &out, size_t at) const;
 * makes `out` its first `at` elements followed by the piece for `input`
 * (a token that reads no input ignores it); generate is that with `at` at
 * the output's end. `engine_of()` gives the engine to draw from; a piece
 * that draws nothing does not call it, so that no engine is looked up for
 * it. It throws what generate throws for that input and never fails
 * softly. Such a class also compares equal to another of its class made
 * with the same parameters. */
template <typename R>
class IToken {
 public:
  using Result = R;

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

/* The engine getter of a direct form (above) for an engine at hand. */
inline auto engine_ref(Random_engine &engine) {
  return [&engine]() -> Random_engine & { return engine; };
}

}  // namespace veilix

#endif
