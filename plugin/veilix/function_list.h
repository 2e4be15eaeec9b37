/* Every loadable function of veilix, one row each, and the family list of
 * call states. From these rows are made the three exports of a function
 * (NAME_init, NAME and NAME_deinit: exports.h's VEILIX_DEFINE_FUNCTION),
 * its message prefix ("NAME: Error: ", messages.h) and FUNCTION_TABLE
 * below, from which the build's own program tools/function_table.cc
 * writes the linker's export list, the install and uninstall scripts and
 * the list the ABI test checks the library against.
 *
 * A function row is FUNCTION(name, result, state, fields...):
 *   name         the SQL name, lower case: the exported symbols' stem and,
 *                in upper case, its message prefix
 *   result       STRING or INTEGER
 *   state        the call's state family (VEILIX_STATE_FAMILIES below)
 *   fields...    designated initialisers of a Function_fields (exports.h),
 *                all names of the function's file:
 *     .arguments   the argument table (an array of Arg_spec), NO_ARGUMENTS
 *                  for a function that takes none, or a function that
 *                  picks the table by the arguments' types
 *     .charset     the result's character set: LATIN1, OF_FIRST_ARGUMENT
 *                  or UNDECLARED (an INTEGER result)
 *     .max_length  the result's longest length; left out: the host's
 *     .init_step   what NAME_init does after the checks: bind the call's
 *                  state; left out: nothing
 *     .row         the row function, with the signature of the NAME export
 *                  (exports.h: String_row_function, Int_row_function)
 *
 * An alias row ALIAS(old name, new name, result, state) exports the old
 * name as the new one's function, whose messages it keeps, plus a
 * deprecation warning at NAME_init.
 *
 * Each family below is expanded at the end of its file, where its tables,
 * init steps and row functions are defined.
 */
#ifndef VEILIX_FUNCTION_LIST_H
#define VEILIX_FUNCTION_LIST_H

#include <cstddef>
#include <string_view>

/* The state families of a call, FAMILY(name, keeps_state); keeps_state
 * says whether the function exports NAME_deinit.
 *   NONE       no call state and no NAME_deinit
 *   TEXT       a status text longer than the host's buffer; the result is
 *              never NULL
 *   TOKEN      a token, or a fixed transform of the row's value, that never
 *              draws
 *   DRAWING    a token that draws: a new value every row (a dictionary's
 *              term too)
 *   GENERATOR  a generator of several tokens: a new value every row
 *   PSEUDONYM, FPE  the statement's key */
#define VEILIX_STATE_FAMILIES(FAMILY) \
  FAMILY(NONE, false)                 \
  FAMILY(TEXT, true)                  \
  FAMILY(TOKEN, true)                 \
  FAMILY(DRAWING, true)               \
  FAMILY(GENERATOR, true)             \
  FAMILY(PSEUDONYM, true)             \
  FAMILY(FPE, true)

// mask_functions.cc
#define VEILIX_MASK_FUNCTIONS(FUNCTION, ALIAS)                             \
  FUNCTION(mask_inner, STRING, TOKEN, .arguments = MASK_TABLE,             \
           .charset = OF_FIRST_ARGUMENT, .row = crop_row<true>)            \
  FUNCTION(mask_outer, STRING, TOKEN, .arguments = MASK_TABLE,             \
           .charset = OF_FIRST_ARGUMENT, .row = crop_row<false>)           \
  FUNCTION(mask_pan, STRING, TOKEN, .arguments = PAN_TABLE,                \
           .charset = OF_FIRST_ARGUMENT,                                   \
           .init_step = token_step<Crop_token, true, 0, 4, 'X'>,           \
           .row = fixed_row<Crop_token, PAN_TABLE>)                        \
  FUNCTION(mask_pan_relaxed, STRING, TOKEN, .arguments = PAN_TABLE,        \
           .charset = OF_FIRST_ARGUMENT,                                   \
           .init_step = token_step<Crop_token, true, 6, 4, 'X'>,           \
           .row = fixed_row<Crop_token, PAN_TABLE>)                        \
  FUNCTION(mask_ssn, STRING, TOKEN, .arguments = SSN_TABLE,                \
           .charset = OF_FIRST_ARGUMENT,                                   \
           .init_step = catalogue_token_step<Builtin_generator::SSN_MASK>, \
           .row = fixed_row<Special_token, SSN_TABLE>)

// random_functions.cc
#define VEILIX_RANDOM_FUNCTIONS(FUNCTION, ALIAS)                               \
  FUNCTION(gen_range, INTEGER, DRAWING, .arguments = RANGE_TABLE,              \
           .charset = UNDECLARED, .row = gen_range_row)                        \
  FUNCTION(gen_rnd_email, STRING, GENERATOR, .arguments = NO_ARGUMENTS,        \
           .charset = LATIN1, .max_length = 25,                                \
           .init_step = catalogue_generator_step<Builtin_generator::EMAIL>,    \
           .row = generated_row)                                               \
  FUNCTION(gen_rnd_pan, STRING, DRAWING, .arguments = PAN_LENGTH_TABLE,        \
           .charset = LATIN1, .max_length = 19,                                \
           .init_step = token_step<Special_token, PAN, -1>,                    \
           .row = gen_rnd_pan_row)                                             \
  FUNCTION(gen_rnd_ssn, STRING, DRAWING, .arguments = NO_ARGUMENTS,            \
           .charset = LATIN1, .max_length = 11,                                \
           .init_step = catalogue_token_step<Builtin_generator::SSN>,          \
           .row = gen_rnd_ssn_row)                                             \
  FUNCTION(gen_rnd_us_phone, STRING, GENERATOR, .arguments = NO_ARGUMENTS,     \
           .charset = LATIN1, .max_length = 14,                                \
           .init_step = catalogue_generator_step<Builtin_generator::US_PHONE>, \
           .row = generated_row)

// dictionary_functions.cc
#define VEILIX_DICTIONARY_FUNCTIONS(FUNCTION, ALIAS)                     \
  FUNCTION(gen_dictionary_load, STRING, NONE, .arguments = load_args,    \
           .charset = LATIN1, .row = load_row)                           \
  FUNCTION(gen_dictionary_drop, STRING, NONE, .arguments = name_args,    \
           .charset = LATIN1, .row = drop_row)                           \
  FUNCTION(gen_dictionary_list, STRING, TEXT, .arguments = NO_ARGUMENTS, \
           .charset = LATIN1, .row = list_row)                           \
  FUNCTION(gen_dictionary, STRING, DRAWING, .arguments = name_args,      \
           .charset = LATIN1, .row = dictionary_row)                     \
  FUNCTION(gen_blocklist, STRING, DRAWING, .arguments = blocklist_args,  \
           .charset = LATIN1, .row = blocklist_row)                      \
  ALIAS(gen_blacklist, gen_blocklist, STRING, DRAWING)

// key_functions.cc
#define VEILIX_KEY_FUNCTIONS(FUNCTION, ALIAS)                     \
  FUNCTION(gen_key_load, STRING, NONE, .arguments = load_args,    \
           .charset = LATIN1, .row = change_row<KEY_LOAD>)        \
  FUNCTION(gen_key_replace, STRING, NONE, .arguments = load_args, \
           .charset = LATIN1, .row = change_row<KEY_REPLACE>)     \
  FUNCTION(gen_key_drop, STRING, NONE, .arguments = drop_args,    \
           .charset = LATIN1, .row = drop_row)                    \
  FUNCTION(gen_key_list, STRING, TEXT, .arguments = NO_ARGUMENTS, \
           .charset = LATIN1, .row = list_row)

// pseudo_functions.cc
#define VEILIX_PSEUDONYM_FUNCTIONS(FUNCTION, ALIAS)                            \
  FUNCTION(                                                                    \
      pseudo_email, STRING, PSEUDONYM, .arguments = text_args,                 \
      .charset = LATIN1, .max_length = Pseudonym_engine::EMAIL_LENGTH,         \
      .init_step = use_statement_key,                                          \
      .row =                                                                   \
          fixed_row<Pseudonym_engine::EMAIL_LENGTH, &Pseudonym_engine::email>) \
  FUNCTION(                                                                    \
      pseudo_ssn, STRING, PSEUDONYM, .arguments = text_args,                   \
      .charset = LATIN1, .max_length = Pseudonym_engine::SSN_LENGTH,           \
      .init_step = use_statement_key,                                          \
      .row = fixed_row<Pseudonym_engine::SSN_LENGTH, &Pseudonym_engine::ssn>)  \
  FUNCTION(pseudo_us_phone, STRING, PSEUDONYM, .arguments = text_args,         \
           .charset = LATIN1, .max_length = Pseudonym_engine::US_PHONE_LENGTH, \
           .init_step = use_statement_key,                                     \
           .row = fixed_row<Pseudonym_engine::US_PHONE_LENGTH,                 \
                            &Pseudonym_engine::us_phone>)                      \
  FUNCTION(pseudo_pan, STRING, PSEUDONYM, .arguments = text_args,              \
           .charset = LATIN1, .max_length = Pseudonym_engine::PAN_MAX_DIGITS,  \
           .init_step = use_statement_key, .row = pan_row)                     \
  FUNCTION(pseudo_text, STRING, PSEUDONYM, .arguments = text_args,             \
           .charset = OF_FIRST_ARGUMENT, .init_step = use_statement_key,       \
           .row = text_row)                                                    \
  FUNCTION(pseudo_dictionary, STRING, PSEUDONYM, .arguments = dictionary_args, \
           .charset = LATIN1, .init_step = use_statement_key,                  \
           .row = dictionary_row)                                              \
  FUNCTION(pseudo_range, INTEGER, PSEUDONYM, .arguments = range_args,          \
           .charset = UNDECLARED, .init_step = use_statement_key,              \
           .row = range_row)

// fpe_functions.cc
#define VEILIX_FPE_FUNCTIONS(FUNCTION, ALIAS)                          \
  FUNCTION(fpe_encrypt, STRING, FPE, .arguments = fpe_args,            \
           .charset = OF_FIRST_ARGUMENT, .init_step = bind_fpe<false>, \
           .row = fpe_row<false>)                                      \
  FUNCTION(fpe_decrypt, STRING, FPE, .arguments = fpe_args,            \
           .charset = OF_FIRST_ARGUMENT, .init_step = bind_fpe<true>,  \
           .row = fpe_row<true>)                                       \
  FUNCTION(fpe_encrypt_text, STRING, FPE, .arguments = fpe_args,       \
           .charset = OF_FIRST_ARGUMENT, .init_step = bind_fpe<false>, \
           .row = fpe_text_row<false>)                                 \
  FUNCTION(fpe_decrypt_text, STRING, FPE, .arguments = fpe_args,       \
           .charset = OF_FIRST_ARGUMENT, .init_step = bind_fpe<true>,  \
           .row = fpe_text_row<true>)

// partial_mask_functions.cc
#define VEILIX_PARTIAL_MASK_FUNCTIONS(FUNCTION, ALIAS)                   \
  FUNCTION(mask_email, STRING, TOKEN, .arguments = EMAIL_TABLE,          \
           .charset = OF_FIRST_ARGUMENT, .init_step = bind_partial_mask, \
           .row = partial_mask_row<true>)                                \
  FUNCTION(mask_phone, STRING, TOKEN, .arguments = PHONE_TABLE,          \
           .charset = OF_FIRST_ARGUMENT, .init_step = bind_partial_mask, \
           .row = partial_mask_row<false>)                               \
  FUNCTION(mask_ipv4, STRING, NONE, .arguments = IPV4_TABLE,             \
           .charset = LATIN1, .max_length = 15, .row = mask_ipv4_row)

// noise_functions.cc
#define VEILIX_NOISE_FUNCTIONS(FUNCTION, ALIAS)                              \
  FUNCTION(gen_noise, INTEGER, DRAWING, .arguments = NOISE_TABLE,            \
           .charset = UNDECLARED, .init_step = bind_noise_engine,            \
           .row = gen_noise_row)                                             \
  FUNCTION(gen_noise_date, STRING, DRAWING, .arguments = DATE_NOISE_TABLE,   \
           .charset = LATIN1, .max_length = 19,                              \
           .init_step = bind_noise_engine, .row = gen_noise_date_row)        \
  FUNCTION(pseudo_noise, INTEGER, PSEUDONYM, .arguments = KEYED_NOISE_TABLE, \
           .charset = UNDECLARED, .init_step = use_statement_key,            \
           .row = pseudo_noise_row)                                          \
  FUNCTION(pseudo_noise_date, STRING, PSEUDONYM,                             \
           .arguments = KEYED_DATE_NOISE_TABLE, .charset = LATIN1,           \
           .max_length = 19, .init_step = use_statement_key,                 \
           .row = pseudo_noise_date_row)                                     \
  FUNCTION(pseudo_date_shift, STRING, PSEUDONYM, .arguments = shift_table,   \
           .charset = LATIN1, .max_length = 19,                              \
           .init_step = use_statement_key, .row = pseudo_date_shift_row)

// generalise_functions.cc
#define VEILIX_GENERALISE_FUNCTIONS(FUNCTION, ALIAS)                   \
  FUNCTION(mask_range, STRING, NONE, .arguments = RANGE_MASK_TABLE,    \
           .charset = LATIN1, .max_length = 44, .row = mask_range_row) \
  FUNCTION(mask_date, STRING, NONE, .arguments = DATE_MASK_TABLE,      \
           .charset = LATIN1, .max_length = 19, .row = mask_date_row)

/* All of them. */
#define VEILIX_FUNCTIONS(FUNCTION, ALIAS)        \
  VEILIX_MASK_FUNCTIONS(FUNCTION, ALIAS)         \
  VEILIX_RANDOM_FUNCTIONS(FUNCTION, ALIAS)       \
  VEILIX_DICTIONARY_FUNCTIONS(FUNCTION, ALIAS)   \
  VEILIX_KEY_FUNCTIONS(FUNCTION, ALIAS)          \
  VEILIX_PSEUDONYM_FUNCTIONS(FUNCTION, ALIAS)    \
  VEILIX_FPE_FUNCTIONS(FUNCTION, ALIAS)          \
  VEILIX_PARTIAL_MASK_FUNCTIONS(FUNCTION, ALIAS) \
  VEILIX_NOISE_FUNCTIONS(FUNCTION, ALIAS)        \
  VEILIX_GENERALISE_FUNCTIONS(FUNCTION, ALIAS)

namespace veilix {

/* A function's state family. */
enum class State_family {
#define VEILIX_FAMILY_ENUMERATOR(family, keeps_state) family,
  VEILIX_STATE_FAMILIES(VEILIX_FAMILY_ENUMERATOR)
#undef VEILIX_FAMILY_ENUMERATOR
};

/* Whether a function of `family` exports NAME_deinit. */
constexpr bool has_deinit(State_family family) {
  constexpr bool keeps_state[] = {
#define VEILIX_FAMILY_KEEPS_STATE(family, keeps_state) keeps_state,
      VEILIX_STATE_FAMILIES(VEILIX_FAMILY_KEEPS_STATE)
#undef VEILIX_FAMILY_KEEPS_STATE
  };
  return keeps_state[static_cast<size_t>(family)];
}

enum class Result_type { STRING, INTEGER };

/* What the rows say to the world outside the plug-in's code: the name, the
 * result's type, the state family and, for an alias, the function it
 * stands for (whose message prefix it uses); empty for a function. */
struct Function_entry {
  std::string_view name;
  Result_type result;
  State_family state;
  std::string_view alias_of;
};

inline constexpr Function_entry FUNCTION_TABLE[] = {
#define VEILIX_TABLE_FUNCTION(name, result, state, ...) \
  {#name, Result_type::result, State_family::state, {}},
#define VEILIX_TABLE_ALIAS(old_name, new_name, result, state) \
  {#old_name, Result_type::result, State_family::state, #new_name},
    VEILIX_FUNCTIONS(VEILIX_TABLE_FUNCTION, VEILIX_TABLE_ALIAS)
#undef VEILIX_TABLE_FUNCTION
#undef VEILIX_TABLE_ALIAS
};

}  // namespace veilix

#endif
