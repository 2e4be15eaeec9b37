/* The frame every loadable function of veilix is built on: argument tables
 * and their two tests, the per-call state that carries a token or a
 * generator from row to row, the result's character set, the message texts,
 * the guards that keep exceptions from crossing the host edge, and the
 * macros that make a function's exports from its row of function_list.h.
 *
 * A function NAME is NAME_init (function_init: flags, check_and_declare,
 * then the row's init step, which may bind the call's state), NAME per row
 * (the guarded row function: args_yield_null, maybe a new token for the
 * row's arguments, then a run of what the call bound: see "Per-call
 * state") and NAME_deinit (release_call_state). The argument values,
 * status texts and the SUPER check of a row are under "Row arguments and
 * results".
 *
 * Threads: each call has its own udf_init and state, used by one thread at a
 * time. Shared are plugin_installed, udf_metadata and the catalogue
 * generators (catalogue.h), all safe to use from any thread.
 */
#ifndef VEILIX_FRAME_H
#define VEILIX_FRAME_H

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/catalogue.h"
#include "engine/generator.h"
#include "engine/token.h"
#include "engine/tokens.h"
#include "function_list.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/udf.h"

namespace veilix {

/* ---- Plug-in state (defined with the lifecycle in veilix.cc) ---- */

/* True between a successful plug-in initialisation and its
 * de-initialisation. Every NAME_init refuses while it is false. */
extern std::atomic<bool> plugin_installed;
/* The host's "quarn_udf_metadata" service, null while the plug-in is not
 * initialised. */
extern std::atomic<udf_metadata_service *> udf_metadata;

/* ---- Messages: a prefix, then one text ---- */

/* True when `upper` is `lower` in upper case (ASCII). */
constexpr bool is_upper_case_of(std::string_view lower,
                                std::string_view upper) {
  if (lower.size() != upper.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i] >= 'a' && lower[i] <= 'z'
                       ? static_cast<char>(lower[i] - 'a' + 'A')
                       : lower[i];
    if (c != upper[i]) return false;
  }
  return true;
}

/* NAME_PREFIX ("NAME: Error: ") of every function in function_list.h; an
 * alias uses its new name's. */
#define VEILIX_PREFIX_CONSTANT(name, NAME, ...)            \
  static_assert(::veilix::is_upper_case_of(#name, #NAME),  \
                #NAME " must be " #name " in upper case"); \
  inline constexpr std::string_view NAME##_PREFIX = #NAME ": Error: ";
#define VEILIX_NO_ALIAS(...)
VEILIX_FUNCTIONS(VEILIX_PREFIX_CONSTANT, VEILIX_NO_ALIAS)
#undef VEILIX_NO_ALIAS

inline constexpr std::string_view NOT_INSTALLED =
    "This function requires veilix plugin which is not installed. Please "
    "install veilix plugin and try again.";
inline constexpr std::string_view TOO_MANY_ARGUMENTS = "Too many arguments";
inline constexpr std::string_view MISSING_REQUIRED_ARGUMENTS =
    "Missing required arguments";
inline constexpr std::string_view ARGUMENT_TYPE_MISMATCH =
    "Argument type mismatch";
inline constexpr std::string_view STRING_WIDTH_TOO_SMALL =
    "String argument width too small";
inline constexpr std::string_view STRING_WIDTH_TOO_LARGE =
    "String argument width too large";
inline constexpr std::string_view NO_ARGUMENTS_ACCEPTED =
    "Function accepts no arguments";
inline constexpr std::string_view CHARSET_GET_FAILED =
    "Could not retrieve the charset of the first argument.";
inline constexpr std::string_view CHARSET_SET_FAILED =
    "Could not set charset of return value.";
/* The status text of a function that needs SUPER, for a caller without. */
inline constexpr std::string_view SUPER_ACL_REQUIRED =
    "ERROR: SUPER_ACL required";
/* Followed by the exception's own text. */
inline constexpr std::string_view EXCEPTION_CAUGHT_WITH_TEXT =
    "Exception caught: ";
inline constexpr std::string_view EXCEPTION_CAUGHT = "Exception caught";

/* Writes prefix + text + detail into the host's message buffer
 * (QUARN_UDF_MESSAGE_SIZE bytes), cut to fit and always zero-terminated.
 * Allocates nothing. */
void write_message(char *message, std::string_view prefix,
                   std::string_view text,
                   std::string_view detail = {}) noexcept;

/* ---- Argument tables ---- */

/* One row of a function's argument table; row n describes argument n.
 * min/max: string byte lengths or integer values; 0 = no bound. */
struct Arg_spec {
  bool required;
  bool nullable;
  quarn_arg_type type;
  uint64_t min;
  uint64_t max;
};

/* Empty when the call may proceed, else the reason (one of the texts
 * above): not installed, too many arguments, missing required argument,
 * type mismatch, constant string too short or too long. */
std::string check_arguments(const udf_args *args,
                            std::span<const Arg_spec> table);

/* True when the row must return SQL NULL: a NULL where the row is not
 * nullable, an integer that is negative or out of its row's bounds (only
 * when the row has bounds), a string outside its row's widths. Arguments
 * beyond the table are not looked at (check_arguments refused them). */
inline bool args_yield_null(const udf_args *args, const Arg_spec *table,
                            size_t rows) {
  const size_t given = args->arg_count < rows ? args->arg_count : rows;
  for (size_t i = 0; i < rows && i < given; ++i)
    if (!table[i].nullable && args->args[i] == nullptr) return true;
  for (size_t i = 0; i < rows && i < given; ++i) {
    const Arg_spec &spec = table[i];
    const char *value = args->args[i];
    switch (args->arg_type[i]) {
      case QUARN_INT_RESULT: {
        if ((spec.min == 0 && spec.max == 0) || value == nullptr) break;
        int64_t number;
        std::memcpy(&number, value, sizeof number);
        if (number < 0) return true;
        const uint64_t u = static_cast<uint64_t>(number);
        if (u < spec.min || u > spec.max) return true;
        break;
      }
      case QUARN_STRING_RESULT: {
        if (value == nullptr) break;
        const uint64_t width = args->lengths[i];
        if (spec.min != 0 && width < spec.min) return true;
        if (spec.max != 0 && width > spec.max) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}
inline bool args_yield_null(const udf_args *args,
                            std::span<const Arg_spec> table) {
  return args_yield_null(args, table.data(), table.size());
}
/* The same for a function's constant table: inlined with the table's rows
 * known, so a row pays only for the tests its table asks for. */
template <size_t N>
inline bool args_yield_null(const udf_args *args, const Arg_spec (&table)[N]) {
  return args_yield_null(args, table, N);
}

/* ---- Row arguments and results ---- */

/* The bytes of string argument `i`; a NULL value gives the empty view. */
inline std::string_view string_argument(const udf_args *args, unsigned i) {
  const char *value = args->args[i];
  return value == nullptr ? std::string_view()
                          : std::string_view(value, args->lengths[i]);
}

/* The value of integer argument `i`. Requires a value (not NULL). */
inline int64_t int_argument(const udf_args *args, unsigned i) {
  int64_t value;
  std::memcpy(&value, args->args[i], sizeof value);
  return value;
}

/* A string row's SQL NULL: sets *is_null and returns null. */
inline char *null_result(unsigned char *is_null) {
  *is_null = 1;
  return nullptr;
}

/* Copies a status text with its terminating zero into the host's result
 * buffer (QUARN_UDF_RESULT_BUFFER_SIZE bytes; a longer text is cut) and
 * returns the buffer, with the length without the zero. */
char *status_text(char *result, unsigned long *length,
                  std::string_view text) noexcept;

/* Whether the connection this thread serves holds SUPER. No connection or
 * no security context: no privilege. */
bool has_super_privilege();

/* The host's message number whose text is one free text ("%s"). */
inline constexpr unsigned FREE_TEXT_MESSAGE = 11252;

/* Pushes a warning FREE_TEXT_MESSAGE with `text` to the connection this
 * thread serves; without a connection, nothing. */
void push_free_text_warning(const std::string &text);

/* ---- Result character set (through udf_metadata) ---- */

/* Declares the result's character set to be that of argument 1. True on
 * failure, with prefix + CHARSET_GET_FAILED / CHARSET_SET_FAILED written. */
bool inherit_result_charset(udf_init *initid, udf_args *args, char *message,
                            std::string_view prefix);
/* Declares the result's character set to be "latin1". True on failure,
 * with prefix + CHARSET_SET_FAILED written. */
bool set_latin1_result_charset(udf_init *initid, char *message,
                               std::string_view prefix);

/* What a NAME_init declares as its result's character set. */
enum class Result_charset { LATIN1, OF_FIRST_ARGUMENT, UNDECLARED };

/* The first steps of a NAME_init with an argument table: check_arguments,
 * then the result's character set as `charset` says. True on a refusal,
 * with prefix + the reason written. */
bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, std::span<const Arg_spec> table,
                       Result_charset charset);

/* The argument table of a function that takes no argument. */
struct No_arguments {};
inline constexpr No_arguments NO_ARGUMENTS{};

/* check_and_declare for a function without arguments: refuses while the
 * plug-in is not installed (NOT_INSTALLED) and for any argument
 * (NO_ARGUMENTS_ACCEPTED). */
bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, No_arguments,
                       Result_charset charset);

/* ---- Per-call state ----
 *
 * Kept in initid->ptr: null, or one object of a class derived from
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
 *    bind_private_generator, replace_generator_token; run_string_generator,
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

/* Frees the present state and binds a new private generator (freshly
 * seeded) whose only token is `token`. */
void bind_private_generator(std::unique_ptr<IToken<std::string>> token,
                            udf_init *initid);
void bind_private_generator(std::unique_ptr<IToken<Int_vector>> token,
                            udf_init *initid);

/* Without state in the generator form: bind_private_generator. Otherwise
 * makes `token` the only token of the state's generator; the generator and
 * its engine stay. Only for functions whose generator is private. */
void replace_generator_token(std::unique_ptr<IToken<std::string>> token,
                             udf_init *initid);
void replace_generator_token(std::unique_ptr<IToken<Int_vector>> token,
                             udf_init *initid);

/* Runs the call's generator on `context`, whose output the frame points at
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

/* ---- Guards at the host edge ---- */

/* Runs `body` (returning true to refuse the call); an exception becomes
 * prefix + "Exception caught: " + its text (or prefix + "Exception
 * caught") and a refusal. */
template <typename Body>
bool guarded_init(char *message, std::string_view prefix,
                  Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    write_message(message, prefix, EXCEPTION_CAUGHT_WITH_TEXT, e.what());
  } catch (...) {
    write_message(message, prefix, EXCEPTION_CAUGHT);
  }
  return true;
}

/* Runs a row's `body`; an exception sets *error and gives T{} (null or 0). */
template <typename T, typename Body>
T guarded_row(unsigned char *error, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    *error = 1;
    return T{};
  }
}

/* ---- The exports of a row of function_list.h ---- */

/* A function's state family (function_list.h). */
enum class State_family {
  NONE,
  TEXT,
  TOKEN,
  DRAWING,
  GENERATOR,
  PSEUDONYM,
  FPE
};

/* The row functions: the signatures of the NAME exports, without the
 * guard, which the export adds. */
using String_row_function = char *(udf_init *initid, udf_args *args,
                                   char *result, unsigned long *length,
                                   unsigned char *is_null,
                                   unsigned char *error);
using Int_row_function = long long(udf_init *initid, udf_args *args,
                                   unsigned char *is_null,
                                   unsigned char *error);

/* The return type of a string row, named so that the export macros read
 * as declarations. */
using Result_bytes = char *;

/* An init step (function_list.h) that does nothing. */
inline void no_init_step(udf_init *, udf_args *) {}

/* The body of every NAME_init: the result's flags as the state family
 * implies (never NULL for TEXT; a value that changes from row to row for
 * a state that draws) and the row's length, the argument checks and the
 * result's character set, then `init_step`. */
template <State_family FAMILY, typename Table>
bool function_init(udf_init *initid, udf_args *args, char *message,
                   std::string_view prefix, const Table &table,
                   Result_charset charset, unsigned long max_length,
                   void (*init_step)(udf_init *, udf_args *)) noexcept {
  initid->maybe_null = FAMILY != State_family::TEXT;
  if (FAMILY == State_family::DRAWING || FAMILY == State_family::GENERATOR)
    initid->const_item = false;
  if (max_length != 0) initid->max_length = max_length;
  return guarded_init(message, prefix, [&] {
    if (check_and_declare(initid, args, message, prefix, table, charset))
      return true;
    init_step(initid, args);
    return false;
  });
}

/* Tells the connection that `old_name` is deprecated for `new_name`. */
void warn_deprecated_name(const char *old_name, const char *new_name);

}  // namespace veilix

/* The exports of one row of function_list.h, at file scope of the file
 * that defines the row's table, init step and row function. */
#define VEILIX_DEFINE_FUNCTION(name, NAME, result, arguments, charset,       \
                               max_length, state, init_step, row)            \
  extern "C" QUARN_EXPORT bool name##_init(udf_init *initid, udf_args *args, \
                                           char *message) {                  \
    return ::veilix::function_init<::veilix::State_family::state>(           \
        initid, args, message, ::veilix::NAME##_PREFIX, arguments,           \
        ::veilix::Result_charset::charset, max_length, init_step);           \
  }                                                                          \
  VEILIX_ROW_##result(name, row) VEILIX_DEINIT_##state(name)

#define VEILIX_ROW_STRING(name, row)                                         \
  extern "C" QUARN_EXPORT ::veilix::Result_bytes name(                       \
      udf_init *initid, udf_args *args, char *result, unsigned long *length, \
      unsigned char *is_null, unsigned char *error) {                        \
    static_assert(                                                           \
        std::is_same_v<decltype(row), ::veilix::String_row_function>);       \
    return ::veilix::guarded_row<char *>(error, [&] {                        \
      return row(initid, args, result, length, is_null, error);              \
    });                                                                      \
  }
#define VEILIX_ROW_INTEGER(name, row)                                         \
  extern "C" QUARN_EXPORT long long name(udf_init *initid, udf_args *args,    \
                                         unsigned char *is_null,              \
                                         unsigned char *error) {              \
    static_assert(std::is_same_v<decltype(row), ::veilix::Int_row_function>); \
    return ::veilix::guarded_row<long long>(                                  \
        error, [&] { return row(initid, args, is_null, error); });            \
  }

#define VEILIX_DEINIT(name)                                      \
  extern "C" QUARN_EXPORT void name##_deinit(udf_init *initid) { \
    ::veilix::release_call_state(initid);                        \
  }
#define VEILIX_DEINIT_NONE(name)
#define VEILIX_DEINIT_TEXT(name) VEILIX_DEINIT(name)
#define VEILIX_DEINIT_TOKEN(name) VEILIX_DEINIT(name)
#define VEILIX_DEINIT_DRAWING(name) VEILIX_DEINIT(name)
#define VEILIX_DEINIT_GENERATOR(name) VEILIX_DEINIT(name)
#define VEILIX_DEINIT_PSEUDONYM(name) VEILIX_DEINIT(name)
#define VEILIX_DEINIT_FPE(name) VEILIX_DEINIT(name)

/* The exports of an alias row: the new name's, after a warning at init. */
#define VEILIX_DEFINE_ALIAS(old_name, new_name, result, state) \
  extern "C" QUARN_EXPORT bool old_name##_init(                \
      udf_init *initid, udf_args *args, char *message) {       \
    ::veilix::warn_deprecated_name(#old_name, #new_name);      \
    return new_name##_init(initid, args, message);             \
  }                                                            \
  VEILIX_ALIAS_ROW_##result(old_name, new_name)                \
      VEILIX_ALIAS_DEINIT_##state(old_name, new_name)

#define VEILIX_ALIAS_ROW_STRING(old_name, new_name)                          \
  extern "C" QUARN_EXPORT ::veilix::Result_bytes old_name(                   \
      udf_init *initid, udf_args *args, char *result, unsigned long *length, \
      unsigned char *is_null, unsigned char *error) {                        \
    return new_name(initid, args, result, length, is_null, error);           \
  }
#define VEILIX_ALIAS_ROW_INTEGER(old_name, new_name)                           \
  extern "C" QUARN_EXPORT long long old_name(udf_init *initid, udf_args *args, \
                                             unsigned char *is_null,           \
                                             unsigned char *error) {           \
    return new_name(initid, args, is_null, error);                             \
  }

#define VEILIX_ALIAS_DEINIT(old_name, new_name)                      \
  extern "C" QUARN_EXPORT void old_name##_deinit(udf_init *initid) { \
    new_name##_deinit(initid);                                       \
  }
#define VEILIX_ALIAS_DEINIT_NONE(old_name, new_name)
#define VEILIX_ALIAS_DEINIT_TEXT(o, n) VEILIX_ALIAS_DEINIT(o, n)
#define VEILIX_ALIAS_DEINIT_TOKEN(o, n) VEILIX_ALIAS_DEINIT(o, n)
#define VEILIX_ALIAS_DEINIT_DRAWING(o, n) VEILIX_ALIAS_DEINIT(o, n)
#define VEILIX_ALIAS_DEINIT_GENERATOR(o, n) VEILIX_ALIAS_DEINIT(o, n)
#define VEILIX_ALIAS_DEINIT_PSEUDONYM(o, n) VEILIX_ALIAS_DEINIT(o, n)
#define VEILIX_ALIAS_DEINIT_FPE(o, n) VEILIX_ALIAS_DEINIT(o, n)

#endif
