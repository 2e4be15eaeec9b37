/* A generator: a random engine and an ordered list of owned tokens. Running
 * it lets every token append its piece to one output value.
 *
 * Two kinds:
 *  - PRIVATE: owns one engine, seeded at construction; used by one call on
 *    one thread at a time, so it needs no protection.
 *  - SHARED (the catalogue generators): may be run by any number of threads
 *    at once. Each thread draws from its own engine for this generator,
 *    seeded independently from the operating system's random source on the
 *    thread's first run, so runs never race and never wait for each other.
 * The token list is not changed while a generator may be running on another
 * thread (only the catalogue build adds tokens to shared generators).
 */
#ifndef VEILIX_ENGINE_GENERATOR_H
#define VEILIX_ENGINE_GENERATOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "token.h"

namespace veilix {

enum class Generator_sharing { PRIVATE, SHARED };

template <typename R>
class Generator {
 public:
  /* A generator without tokens. A PRIVATE one seeds its engine here. */
  explicit Generator(Generator_sharing sharing = Generator_sharing::PRIVATE);
  ~Generator() = default;

  Generator(const Generator &) = delete;
  Generator &operator=(const Generator &) = delete;

  /* Appends a token; the generator owns it from now on. */
  void add_token(std::unique_ptr<IToken<R>> token);
  /* Destroys every token and makes `token` the only one. The engine stays. */
  void replace_tokens(std::unique_ptr<IToken<R>> token);

  /* Empties *context.output (which must not be null) and runs every token
   * in order on it. A token that sets context.failed stops the run and
   * leaves the output empty. A generator without tokens yields an empty
   * value. Exceptions of a token propagate (the output is then
   * unspecified). Thread-safety: see the kinds above. */
  void run(Token_context<R> &context);

  /* The engine the calling thread uses for this generator. */
  Random_engine &engine() {
    return sharing_ == Generator_sharing::PRIVATE ? engine_
                                                  : thread_engine(id_);
  }

  Generator_sharing sharing() const { return sharing_; }
  size_t token_count() const { return tokens_.size(); }

 private:
  /* The calling thread's engine for the shared generator `generator_id`. */
  static Random_engine &thread_engine(uint64_t generator_id);
  /* Recomputes draws_ after the token list changed. */
  void tokens_changed();

  Generator_sharing sharing_;
  uint64_t id_;           // distinguishes shared generators per thread
  Random_engine engine_;  // PRIVATE only; handed unused to non-drawing tokens
  std::vector<std::unique_ptr<IToken<R>>> tokens_;
  bool draws_ = false;  // some token draws
};

extern template class Generator<std::string>;
extern template class Generator<Int_vector>;

}  // namespace veilix

#endif
