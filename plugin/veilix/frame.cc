/*
 * Backs the loadable functions with the steps they share: checking arguments at init, declaring
 * the result's character set, writing messages and warnings, and keeping per-call state. Init-time
 * checks return true on failure, with the reason already in the host's message buffer. Per-call
 * state hangs off initid->ptr as a Call_state_base; install_call_state puts it there and
 * release_call_state frees it, and the bind and replace helpers all end in that one slot. The
 * installed flag, the metadata service and the generator catalogue are shared by all calls.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace veilix {

// Joins the three parts in order and cuts whatever doesn't fit, so the detail is lost first and
// the prefix last.
void write_message(char *message, std::string_view prefix,
                   std::string_view text, std::string_view detail) noexcept {
  size_t used = 0;
  for (std::string_view part : {prefix, text, detail}) {
    // One byte stays reserved for the terminator. As n never exceeds room, used stays at or below
    // QUARN_UDF_MESSAGE_SIZE - 1 and the subtraction can't wrap.
    const size_t room = QUARN_UDF_MESSAGE_SIZE - 1 - used;
    const size_t n = std::min(room, part.size());
    // An empty view may carry a null pointer, which memcpy must not see.
    if (n != 0) std::memcpy(message + used, part.data(), n);
    used += n;
  }
  message[used] = '\0';
}

// Gives the reason for a refusal, or an empty string when the arguments fit the table. With a
// table of two required rows and one optional, one argument fails because row 1 is required, while
// two pass because row 2 is not.
std::string check_arguments(const udf_args *args,
                            std::span<const Arg_spec> table) {
  if (!plugin_installed.load()) return std::string(NOT_INSTALLED);
  const size_t given = args->arg_count;
  if (given > table.size()) return std::string(TOO_MANY_ARGUMENTS);
  // Tables list their required rows first, so the row right after the last
  // given argument decides.
  if (given < table.size() && table[given].required)
    return std::string(MISSING_REQUIRED_ARGUMENTS);
  for (size_t i = 0; i < given; ++i) {
    const Arg_spec &spec = table[i];
    if (args->arg_type[i] != spec.type)
      return std::string(ARGUMENT_TYPE_MISMATCH);
    // At init the value pointer is set only for a constant argument, so the width of any other
    // argument goes unchecked here. A min or max of 0 means no limit on that side.
    if (spec.type == QUARN_STRING_RESULT && args->args[i] != nullptr) {
      const uint64_t width = args->lengths[i];
      if (spec.min != 0 && width < spec.min)
        return std::string(STRING_WIDTH_TOO_SMALL);
      if (spec.max != 0 && width > spec.max)
        return std::string(STRING_WIDTH_TOO_LARGE);
    }
  }
  return {};
}

// Copies a text into the host's result buffer, cut to leave room for the terminator, which the
// length doesn't count.
char *status_text(char *result, unsigned long *length,
                  std::string_view text) noexcept {
  const size_t n =
      std::min<size_t>(text.size(), QUARN_UDF_RESULT_BUFFER_SIZE - 1);
  std::memcpy(result, text.data(), n);
  result[n] = '\0';
  *length = n;
  return result;
}

// Without a session or a security context the answer is false, so callers refuse rather than
// allow.
bool has_super_privilege() {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return false;
  const security_context *context = thd_security_context(thd);
  return context != nullptr && (context->global_access & QUARN_SUPER_ACL) != 0;
}

// The text is passed as an argument and not as the format, so a percent sign in it is not
// interpreted.
void push_free_text_warning(const std::string &text) {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return;
  push_warning_printf(thd, QUARN_WARN_LEVEL_WARN, FREE_TEXT_MESSAGE,
                      ER_THD(thd, FREE_TEXT_MESSAGE), text.c_str());
}

namespace {

class Text_call_state final : public Tagged_state<Text_call_state> {
 public:
  std::string text;
};

}  // namespace

// The returned pointer leads into the state's own string: it holds until the next call_text on
// this initid or until the state is released.
char *call_text(udf_init *initid, std::string text, unsigned long *length) {
  Text_call_state *state = checked_state<Text_call_state>(initid);
  if (state == nullptr) {
    auto made = std::make_unique<Text_call_state>();
    // The plain pointer is taken before ownership moves into initid, as made is null afterwards.
    state = made.get();
    install_call_state(std::move(made), initid);
  }
  state->text = std::move(text);
  *length = state->text.size();
  return state->text.data();
}

void warn_deprecated_name(const char *old_name, const char *new_name) {
  if (THD *thd = _current_thd_noinline(); thd != nullptr)
    push_warning_printf(
        thd, QUARN_WARN_LEVEL_WARN, QUARN_ER_WARN_DEPRECATED_SYNTAX,
        ER_THD(thd, QUARN_ER_WARN_DEPRECATED_SYNTAX), old_name, new_name);
}

// Reads the character set of argument 0, so the argument count must have been checked first, as
// check_and_declare does.
bool inherit_result_charset(udf_init *initid, udf_args *args, char *message,
                            std::string_view prefix) {
  udf_metadata_service *service = udf_metadata.load();
  void *charset = nullptr;
  if (service == nullptr ||
      service->argument_get(args, "charset", 0, &charset) != 0) {
    write_message(message, prefix, CHARSET_GET_FAILED);
    return true;
  }
  if (service->result_set(initid, "charset", charset) != 0) {
    write_message(message, prefix, CHARSET_SET_FAILED);
    return true;
  }
  return false;
}

bool set_latin1_result_charset(udf_init *initid, char *message,
                               std::string_view prefix) {
  udf_metadata_service *service = udf_metadata.load();
  static const char latin1[] = "latin1";
  if (service == nullptr ||
      service->result_set(initid, "charset", const_cast<char *>(latin1)) != 0) {
    write_message(message, prefix, CHARSET_SET_FAILED);
    return true;
  }
  return false;
}

namespace {

// Returns true on failure, with the message written by the helper; UNDECLARED touches nothing and
// succeeds.
bool declare(udf_init *initid, udf_args *args, char *message,
             std::string_view prefix, Result_charset charset) {
  switch (charset) {
    case Result_charset::LATIN1:
      return set_latin1_result_charset(initid, message, prefix);
    case Result_charset::OF_FIRST_ARGUMENT:
      return inherit_result_charset(initid, args, message, prefix);
    case Result_charset::UNDECLARED:
      break;
  }
  return false;
}

}  // namespace

bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, std::span<const Arg_spec> table,
                       Result_charset charset) {
  // The checks run before declare, which may read the first argument.
  const std::string reason = check_arguments(args, table);
  if (!reason.empty()) {
    write_message(message, prefix, reason);
    return true;
  }
  return declare(initid, args, message, prefix, charset);
}

bool check_and_declare(udf_init *initid, udf_args *args, char *message,
                       std::string_view prefix, No_arguments,
                       Result_charset charset) {
  if (!plugin_installed.load()) {
    write_message(message, prefix, NOT_INSTALLED);
    return true;
  }
  if (args->arg_count != 0) {
    write_message(message, prefix, NO_ARGUMENTS_ACCEPTED);
    return true;
  }
  return declare(initid, args, message, prefix, charset);
}

// Takes ownership and frees any state installed earlier. A null state just empties the slot.
// initid->ptr must be null or come from here, since it is deleted as a Call_state_base.
void install_call_state(std::unique_ptr<Call_state_base> state,
                        udf_init *initid) noexcept {
  release_call_state(initid);
  initid->ptr = reinterpret_cast<char *>(state.release());
}

void release_call_state(udf_init *initid) noexcept {
  delete reinterpret_cast<Call_state_base *>(initid->ptr);
  // Clearing the pointer makes a second release a no-op, as deleting null does nothing.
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

// The first use builds a private generator; later uses swap the token inside the generator the
// state already holds, so the state itself is not rebuilt for each row.
template <typename R>
void replace_token(std::unique_ptr<IToken<R>> token, udf_init *initid) {
  Call_state<R> *state = call_state<R>(initid);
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
  // A key without a special token leaves the call with no state, and any earlier one is freed.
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

// The overloads from here on give other files the two token types they can use, strings and
// Int_vector, while the templates stay private to this file.
void bind_private_generator(std::unique_ptr<IToken<std::string>> token,
                            udf_init *initid) {
  bind_private(std::move(token), initid);
}

void bind_private_generator(std::unique_ptr<IToken<Int_vector>> token,
                            udf_init *initid) {
  bind_private(std::move(token), initid);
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
