#include "generator.h"

#include <algorithm>
#include <atomic>

namespace veilix {

namespace {

std::atomic<uint64_t> next_generator_id{1};

/* Per-thread engines of shared generators. A thread keeps a few slots; a
 * generator that finds none of its own takes the next slot round-robin and
 * seeds it afresh. Ids are never reused, so a slot cannot be mistaken for
 * one of a destroyed generator. Constant-initialised: no cost at thread
 * start. */
struct Engine_slot {
  uint64_t generator_id = 0;
  Random_engine engine{0, 0};
};
constexpr size_t ENGINE_SLOTS = 8;
thread_local Engine_slot engine_slots[ENGINE_SLOTS];
thread_local size_t next_victim = 0;

}  // namespace

template <typename R>
Random_engine &Generator<R>::thread_engine(uint64_t generator_id) {
  for (Engine_slot &slot : engine_slots)
    if (slot.generator_id == generator_id) return slot.engine;
  Engine_slot &slot = engine_slots[next_victim];
  next_victim = (next_victim + 1) % ENGINE_SLOTS;
  slot.engine = Random_engine();
  slot.generator_id = generator_id;
  return slot.engine;
}

template <typename R>
Generator<R>::Generator(Generator_sharing sharing)
    : sharing_(sharing),
      id_(next_generator_id.fetch_add(1, std::memory_order_relaxed)),
      engine_(sharing == Generator_sharing::PRIVATE ? Random_engine()
                                                    : Random_engine(0, 0)) {}

template <typename R>
void Generator<R>::add_token(std::unique_ptr<IToken<R>> token) {
  tokens_.push_back(std::move(token));
  tokens_changed();
}

template <typename R>
void Generator<R>::replace_tokens(std::unique_ptr<IToken<R>> token) {
  tokens_.clear();
  tokens_.push_back(std::move(token));
  tokens_changed();
}

template <typename R>
void Generator<R>::tokens_changed() {
  draws_ = std::any_of(tokens_.begin(), tokens_.end(),
                       [](const auto &token) { return token->draws(); });
}

template <typename R>
void Generator<R>::run(Token_context<R> &context) {
  context.output->clear();
  if (tokens_.empty()) return;
  // A generator whose tokens draw nothing looks up no thread's engine.
  Random_engine &random = draws_ ? engine() : engine_;
  for (const auto &token : tokens_) {
    token->generate(random, context);
    if (context.failed) {
      context.output->clear();
      return;
    }
  }
}

template class Generator<std::string>;
template class Generator<Int_vector>;

}  // namespace veilix
