/* The per-call state of a loadable function: what NAME_init or a row
 * binds in initid->ptr and NAME_deinit destroys, in its two forms (a
 * generator, or one token kept by value), and the row steps that run it.
 *
 * Threads: each call has its own udf_init and state, used by one thread at
 * a time. The catalogue generators a call may share (catalogue.h) are safe
 * to use from any thread.
 */
#ifndef VEILIX_CALL_STATE_H
#define VEILIX_CALL_STATE_H

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.h"
#include "engine/catalogue.h"
#include "engine/generator.h"
#include "engine/token.h"
#include "engine/tokens.h"
#include "host/connection.h"
#include "host/udf.h"

namespace veilix {

/* Kept in initid->ptr: null, or one object of a class derived from
 * Call_state_base, made by NAME_init or by a row and destroyed by
 * NAME_deinit. Every state carries the tag of its class, and is reached
 * only through checked_state<State>, which looks at the tag before the
 * cast: a state of another class reads as no state. */

class Call_state_base {
 public:
  virtual ~Call_state_base() = default;
  /* The address of state_tag<State> of the object's class. */
  const void *const tag;

 protected:
  explicit Call_state_base(const void *tag) : tag(tag) {}
};

/* Only its address counts: one per state class. */
template <typename State>
inline constexpr char state_tag = 0;

/* The base of state class Self: tags the object with Self. */
template <typename Self>
class Tagged_state : public Call_state_base {
 protected:
  Tagged_state() : Call_state_base(&state_tag<Self>) {}
};

/* The call's state when it is a State, else null (no state, or another
 * class's). */
template <typename State>
State *checked_state(udf_init *initid) {
  auto *base = reinterpret_cast<Call_state_base *>(initid->ptr);
  if (base == nullptr || base->tag != &state_tag<State>) return nullptr;
  return static_cast<State *>(base);
}

/* Frees the present state and puts `state` (null: none) in its place. A
 * state is built before this is called, so a failed allocation leaves the
 * call as it was. */
void install_call_state(std::unique_ptr<Call_state_base> state,
                        udf_init *initid) noexcept;

/* Destroys the state (and a private generator with its tokens) and sets
 * initid->ptr to null. The whole body of every NAME_deinit. Never throws. */
void release_call_state(udf_init *initid) noexcept;

/* Makes `text` the call's result: kept in the call's state (made at the
 * first row; the call must have no other state) until the next row or
 * release_call_state, so it may be longer than the host's result buffer.
 * Sets *length and returns the bytes. */
char *call_text(udf_init *initid, std::string text, unsigned long *length);

/* What a call's rows run is bound once, at NAME_init or (where the token
 * depends on the row's arguments) on the first row, in one of two forms;
 * a function uses one of them for all its rows, never both:
 *
 *  - the generator form (Call_state): rows run the whole generator, each
 *    token through the token interface (bind_catalogue_generator,
 *    replace_generator_token; run_string_generator,
 *    generate_string, run_int_generator). For generators of several
 *    tokens.
 *  - the token form (Token_call_state): the rows run one token of a final
 *    class Token that the function names, which the state keeps by value,
 *    calling its direct form (token.h) on the row's bytes; no call goes
 *    through the token interface (bind_token, bind_catalogue_token;
 *    run_token, run_int_token). Only a token that draws has an engine. */

/* ---- The generator form ---- */

/* The state of a call in the generator form. The generator is private
 * (owned, destroyed with the state) or a catalogue generator (held by
 * shared ownership so that it outlives a catalogue clear, but not owned by
 * the call). The buffers are reused by every row: a row's result stays
 * valid until the next row or release_call_state. */
template <typename R>
class Call_state final : public Tagged_state<Call_state<R>> {
 public:
  Call_state(std::shared_ptr<Generator<R>> generator, bool owns)
      : owns_generator(owns), generator(std::move(generator)) {}

  const bool owns_generator;
  const std::shared_ptr<Generator<R>> generator;
  R result_buffer;  // the bytes (or values) of the last row's result
  R input_buffer;   // the copy of the row's input that the tokens read
};

/* The call's state in the generator form with result type R, or null. */
template <typename R>
Call_state<R> *call_state(udf_init *initid) {
  return checked_state<Call_state<R>>(initid);
}

/* Frees the present state and binds the catalogue generator for `key`. */
void bind_catalogue_generator(Builtin_generator key, udf_init *initid);

/* Without state in the generator form: frees the present state and binds
 * a new private generator (freshly seeded) whose only token is `token`.
 * Otherwise makes `token` the only token of the state's generator; the
 * generator and its engine stay. Only for functions whose generator is private.
 */
void replace_generator_token(std::unique_ptr<IToken<std::string>> token,
                             udf_init *initid);
void replace_generator_token(std::unique_ptr<IToken<Int_vector>> token,
                             udf_init *initid);

/* Runs the call's generator on `context`, whose output this points at
 * the state's result buffer. Without state, on a failed run or on an empty
 * result: sets *is_null and returns null. Otherwise sets *length and
 * returns the result bytes (valid until the next row or deinit). */
inline char *run_string_generator(Call_state<std::string> *state,
                                  Token_context<std::string> &context,
                                  unsigned long *length,
                                  unsigned char *is_null) {
  if (state == nullptr) return null_result(is_null);
  context.output = &state->result_buffer;
  state->generator->run(context);
  if (context.failed || state->result_buffer.empty())
    return null_result(is_null);
  *length = state->result_buffer.size();
  return state->result_buffer.data();
}

/* run_string_generator with the input `input`, copied into the state's
 * input buffer, which keeps its capacity from row to row. */
inline char *run_string_generator_on(udf_init *initid, std::string_view input,
                                     unsigned long *length,
                                     unsigned char *is_null) {
  Call_state<std::string> *state = call_state<std::string>(initid);
  if (state == nullptr) return null_result(is_null);
  state->input_buffer.assign(input);
  Token_context<std::string> context;
  context.charset = system_charset_info;
  context.input = &state->input_buffer;
  return run_string_generator(state, context, length, is_null);
}

/* run_string_generator with a context that has no input. `error` is not
 * written. */
inline char *generate_string(udf_init *initid, unsigned long *length,
                             unsigned char *is_null, unsigned char *) {
  Token_context<std::string> context;
  context.charset = system_charset_info;
  return run_string_generator(call_state<std::string>(initid), context, length,
                              is_null);
}

/* The first value the call's integer generator yields. Without state or on
 * a failed run: sets *error and returns 0. */
inline long long run_int_generator(udf_init *initid, unsigned char *,
                                   unsigned char *error) {
  Call_state<Int_vector> *state = call_state<Int_vector>(initid);
  if (state == nullptr) {
    *error = 1;
    return 0;
  }
  Token_context<Int_vector> context;
  context.charset = system_charset_info;
  context.output = &state->result_buffer;
  state->generator->run(context);
  if (context.failed || state->result_buffer.empty()) {
    *error = 1;
    return 0;
  }
  return state->result_buffer.front();
}

/* ---- The token form ---- */

/* The state of a call in the token form: the token its rows run, the
 * generator whose engine the token draws from (null while the call's
 * tokens have never drawn: masking tokens never do) and the buffer of the
 * last row's result. */
template <typename Token>
class Token_call_state final : public Tagged_state<Token_call_state<Token>> {
 public:
  using Result = typename Token::Result;

  Token_call_state(std::shared_ptr<Generator<Result>> generator, bool owns,
                   const Token &token)
      : owns_generator(owns), generator(std::move(generator)), token(token) {}

  bool owns_generator;
  std::shared_ptr<Generator<Result>> generator;
  Token token;
  Result result_buffer;
};

/* The call's state in the token form with Token, or null. */
template <typename Token>
Token_call_state<Token> *token_call_state(udf_init *initid) {
  return checked_state<Token_call_state<Token>>(initid);
}

/* Makes Token(args...) the token the call's rows run: at NAME_init for a
 * fixed token, and on every row for one made of the row's arguments. The
 * first token that draws makes the call's private generator (freshly
 * seeded), whose engine then runs on over all rows; a call whose tokens
 * never draw has none. A token is a few plain fields, so a row's token
 * costs no allocation; one equal to the kept token is not even written,
 * which spares the row a store and reload of it. Returns the state, which
 * a row then runs. Only for functions whose generator is private. */
template <typename Token, typename... Args>
Token_call_state<Token> *bind_token(udf_init *initid, Args &&...args) {
  using Result = typename Token::Result;
  Token token(std::forward<Args>(args)...);
  Token_call_state<Token> *state = token_call_state<Token>(initid);
  if (state != nullptr) {
    if (!(state->token == token)) state->token = token;
    if (state->generator == nullptr && token.draws()) [[unlikely]] {
      state->generator =
          std::make_shared<Generator<Result>>(Generator_sharing::PRIVATE);
      state->owns_generator = true;
    }
    return state;
  }
  auto made = std::make_unique<Token_call_state<Token>>(
      token.draws()
          ? std::make_shared<Generator<Result>>(Generator_sharing::PRIVATE)
          : nullptr,
      token.draws(), token);
  state = made.get();
  install_call_state(std::move(made), initid);
  return state;
}

/* Frees the present state and binds a copy of the Special_token of the
 * catalogue generator for `key` (SSN or SSN_MASK), with the generator,
 * whose engine rows draw from, if the token draws;
 * rows run it with run_token<Special_token>. A catalogue that was never
 * built has no such token: the call is then left without state, so every
 * row is NULL. */
void bind_catalogue_token(Builtin_generator key, udf_init *initid);

/* Init steps (function_list.h's .init_step) of a call whose rows run a
 * fixed token or a catalogue generator or token: Token(ARGS...) bound with
 * bind_token, the catalogue generator for KEY, or its token. */
template <typename Token, auto... ARGS>
void token_step(udf_init *initid, udf_args *) {
  bind_token<Token>(initid, ARGS...);
}
template <Builtin_generator KEY>
void catalogue_generator_step(udf_init *initid, udf_args *) {
  bind_catalogue_generator(KEY, initid);
}
template <Builtin_generator KEY>
void catalogue_token_step(udf_init *initid, udf_args *) {
  bind_catalogue_token(KEY, initid);
}

/* Makes the state's result buffer the piece of its token for `input`,
 * drawing from the generator's engine. The buffer keeps its size from row
 * to row, so a piece as long as the last one is written over it. */
template <typename Token>
inline void make_piece(Token_call_state<Token> &state, std::string_view input) {
  state.token.write_piece(
      [&state]() -> Random_engine & {
        // A token that draws is bound with a generator (bind_token).
        assert(state.generator != nullptr);
        return state.generator->engine();
      },
      input, state.result_buffer, 0);
}

/* The piece of the call's token for `input` (empty for a token that reads
 * none), from the state bind_token returned or the call's. Without state, or
 * for an empty piece: sets *is_null and returns null. Otherwise sets *length
 * and returns the result bytes (valid until the next row or deinit). */
template <typename Token>
inline char *run_token(Token_call_state<Token> *state, std::string_view input,
                       unsigned long *length, unsigned char *is_null) {
  if (state == nullptr) return null_result(is_null);
  make_piece(*state, input);
  if (state->result_buffer.empty()) return null_result(is_null);
  *length = state->result_buffer.size();
  return state->result_buffer.data();
}
template <typename Token>
inline char *run_token(udf_init *initid, std::string_view input,
                       unsigned long *length, unsigned char *is_null) {
  return run_token(token_call_state<Token>(initid), input, length, is_null);
}

/* The first value of the call's integer token. Without state, or when it
 * yields none: sets *error and returns 0. */
template <typename Token>
inline long long run_int_token(Token_call_state<Token> *state,
                               unsigned char *error) {
  if (state == nullptr) {
    *error = 1;
    return 0;
  }
  make_piece(*state, {});
  if (state->result_buffer.empty()) {
    *error = 1;
    return 0;
  }
  return state->result_buffer.front();
}
template <typename Token>
inline long long run_int_token(udf_init *initid, unsigned char *error) {
  return run_int_token(token_call_state<Token>(initid), error);
}

}  // namespace veilix

#endif
