/*
 * Keeps the state of a function call behind initid->ptr, which owns it until release_call_state
 * deletes it. Every state made here is stored through install_call_state, which first deletes the
 * one before, so an initid holds at most one. Binding installs a fresh state, while replacing a
 * token reuses the generator already there.
 */
#include "call_state.h"

#include <memory>
#include <utility>

namespace veilix {

namespace {

class Text_call_state final : public Tagged_state<Text_call_state> {
 public:
  std::string text;
};

}  // namespace

char *call_text(udf_init *initid, std::string text, unsigned long *length) {
  // When no Text_call_state is found, a new one takes the place of whatever state was installed.
  Text_call_state *state = checked_state<Text_call_state>(initid);
  if (state == nullptr) {
    auto made = std::make_unique<Text_call_state>();
    state = made.get();
    install_call_state(std::move(made), initid);
  }
  // The returned pointer leads into this string, so it holds only until the next call_text on the
  // same initid or the release of the state.
  state->text = std::move(text);
  *length = state->text.size();
  return state->text.data();
}

void install_call_state(std::unique_ptr<Call_state_base> state,
                        udf_init *initid) noexcept {
  // Must come before the store, or the old state would leak. A null state simply leaves the
  // pointer null.
  release_call_state(initid);
  initid->ptr = reinterpret_cast<char *>(state.release());
}

void release_call_state(udf_init *initid) noexcept {
  delete reinterpret_cast<Call_state_base *>(initid->ptr);
  // Reset so that a second release deletes null, which does nothing.
  initid->ptr = nullptr;
}

namespace {

template <typename R>
void bind_private(std::unique_ptr<IToken<R>> token, udf_init *initid) {
  auto generator = std::make_shared<Generator<R>>(Generator_sharing::PRIVATE);
  generator->add_token(std::move(token));
  install_call_state(
      std::make_unique<Call_state<R>>(std::move(generator), true), initid);
}

template <typename R>
void replace_token(std::unique_ptr<IToken<R>> token, udf_init *initid) {
  Call_state<R> *state = call_state<R>(initid);
  // The first token creates a private generator; later ones only swap the tokens inside it.
  if (state == nullptr)
    bind_private(std::move(token), initid);
  else
    state->generator->replace_tokens(std::move(token));
}

}  // namespace

void bind_catalogue_generator(Builtin_generator key, udf_init *initid) {
  install_call_state(std::make_unique<Call_state<std::string>>(
                         generator_catalogue.lookup(key), false),
                     initid);
}

void bind_catalogue_token(Builtin_generator key, udf_init *initid) {
  Generator_catalogue::Entry entry = generator_catalogue.lookup_entry(key);
  // Without a special token the previous state is cleared too, so that it cannot be taken for this
  // key's.
  if (entry.special == nullptr) {
    install_call_state(nullptr, initid);
    return;
  }
  // The engine is kept only for a token that draws (not SSN_MASK).
  install_call_state(
      std::make_unique<Token_call_state<Special_token>>(
          entry.special->draws() ? std::move(entry.generator) : nullptr, false,
          *entry.special),
      initid);
}

void replace_generator_token(std::unique_ptr<IToken<std::string>> token,
                             udf_init *initid) {
  replace_token(std::move(token), initid);
}

void replace_generator_token(std::unique_ptr<IToken<Int_vector>> token,
                             udf_init *initid) {
  replace_token(std::move(token), initid);
}

}  // namespace veilix
