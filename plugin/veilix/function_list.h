/* Every loadable function of veilix, one row each. From these rows are
 * made the three exports of a function (NAME_init, NAME and NAME_deinit,
 * frame.h's VEILIX_DEFINE_FUNCTION), its message prefix ("NAME: Error: "),
 * the linker's export list (plugin/veilix/CMakeLists.txt reads this file)
 * and the ABI test's list of symbols.
 *
 * A function row has, in this order:
 *   name         the SQL name, lower case: the exported symbols' stem
 *   NAME         the same in upper case: the message prefix (checked to
 *                match the name when the function is compiled)
 *   result       STRING or INTEGER
 *   arguments    the argument table, defined in the function's file, or
 *                NO_ARGUMENTS for a function that takes none
 *   charset      the result's character set: LATIN1, OF_FIRST_ARGUMENT or
 *                UNDECLARED (an INTEGER result)
 *   max_length   the result's longest length, 0 to keep the host's
 *   state        the call's state family: NONE (no state and no
 *                NAME_deinit), TEXT (a status text longer than the host's
 *                buffer; the result is never NULL), TOKEN (a token, or
 *                a fixed transform of the row's value, that never
 *                draws), DRAWING (a token that draws: a new value
 *                every row; a dictionary's term too), GENERATOR (a
 *                generator of several tokens), PSEUDONYM or FPE (the
 *                statement's key)
 *   init_step    what NAME_init does after the checks: bind the call's
 *                state, or no_init_step
 *   row          the row function, with the signature of the NAME export
 *                (frame.h: String_row_function, Int_row_function)
 *
 * An alias row (old name, new name, result, state) exports the old name as
 * the new one's function, whose messages it keeps, plus a deprecation
 * warning at NAME_init.
 *
 * Each family below is expanded at the end of its file, where its tables,
 * init steps and row functions are defined.
 */
#ifndef VEILIX_FUNCTION_LIST_H
#define VEILIX_FUNCTION_LIST_H

// mask_functions.cc
#define VEILIX_MASK_FUNCTIONS(FUNCTION, ALIAS)                                 \
  FUNCTION(mask_inner, MASK_INNER, STRING, MASK_TABLE, OF_FIRST_ARGUMENT, 0,   \
           TOKEN, no_init_step, mask_inner_row)                                \
  FUNCTION(mask_outer, MASK_OUTER, STRING, MASK_TABLE, OF_FIRST_ARGUMENT, 0,   \
           TOKEN, no_init_step, mask_outer_row)                                \
  FUNCTION(mask_pan, MASK_PAN, STRING, PAN_TABLE, OF_FIRST_ARGUMENT, 0, TOKEN, \
           bind_pan_mask, mask_pan_row)                                        \
  FUNCTION(mask_pan_relaxed, MASK_PAN_RELAXED, STRING, PAN_TABLE,              \
           OF_FIRST_ARGUMENT, 0, TOKEN, bind_relaxed_pan_mask, mask_pan_row)   \
  FUNCTION(mask_ssn, MASK_SSN, STRING, SSN_TABLE, OF_FIRST_ARGUMENT, 0, TOKEN, \
           bind_ssn_mask, mask_ssn_row)

// random_functions.cc
#define VEILIX_RANDOM_FUNCTIONS(FUNCTION, ALIAS)                               \
  FUNCTION(gen_range, GEN_RANGE, INTEGER, RANGE_TABLE, UNDECLARED, 0, DRAWING, \
           no_init_step, gen_range_row)                                        \
  FUNCTION(gen_rnd_email, GEN_RND_EMAIL, STRING, NO_ARGUMENTS, LATIN1, 25,     \
           GENERATOR, bind_email, generated_row)                               \
  FUNCTION(gen_rnd_pan, GEN_RND_PAN, STRING, PAN_LENGTH_TABLE, LATIN1, 19,     \
           DRAWING, bind_pan, gen_rnd_pan_row)                                 \
  FUNCTION(gen_rnd_ssn, GEN_RND_SSN, STRING, NO_ARGUMENTS, LATIN1, 11,         \
           DRAWING, bind_ssn, gen_rnd_ssn_row)                                 \
  FUNCTION(gen_rnd_us_phone, GEN_RND_US_PHONE, STRING, NO_ARGUMENTS, LATIN1,   \
           14, GENERATOR, bind_us_phone, generated_row)

// dictionary_functions.cc
#define VEILIX_DICTIONARY_FUNCTIONS(FUNCTION, ALIAS)                        \
  FUNCTION(gen_dictionary_load, GEN_DICTIONARY_LOAD, STRING, load_args,     \
           LATIN1, 0, NONE, no_init_step, load_row)                         \
  FUNCTION(gen_dictionary_drop, GEN_DICTIONARY_DROP, STRING, name_args,     \
           LATIN1, 0, NONE, no_init_step, drop_row)                         \
  FUNCTION(gen_dictionary_list, GEN_DICTIONARY_LIST, STRING, NO_ARGUMENTS,  \
           LATIN1, 0, TEXT, no_init_step, list_row)                         \
  FUNCTION(gen_dictionary, GEN_DICTIONARY, STRING, name_args, LATIN1, 0,    \
           DRAWING, no_init_step, dictionary_row)                           \
  FUNCTION(gen_blocklist, GEN_BLOCKLIST, STRING, blocklist_args, LATIN1, 0, \
           DRAWING, no_init_step, blocklist_row)                            \
  ALIAS(gen_blacklist, gen_blocklist, STRING, DRAWING)

// key_functions.cc
#define VEILIX_KEY_FUNCTIONS(FUNCTION, ALIAS)                                 \
  FUNCTION(gen_key_load, GEN_KEY_LOAD, STRING, load_args, LATIN1, 0, NONE,    \
           no_init_step, load_row)                                            \
  FUNCTION(gen_key_replace, GEN_KEY_REPLACE, STRING, load_args, LATIN1, 0,    \
           NONE, no_init_step, replace_row)                                   \
  FUNCTION(gen_key_drop, GEN_KEY_DROP, STRING, drop_args, LATIN1, 0, NONE,    \
           no_init_step, drop_row)                                            \
  FUNCTION(gen_key_list, GEN_KEY_LIST, STRING, NO_ARGUMENTS, LATIN1, 0, TEXT, \
           no_init_step, list_row)

// pseudo_functions.cc
#define VEILIX_PSEUDONYM_FUNCTIONS(FUNCTION, ALIAS)                           \
  FUNCTION(pseudo_email, PSEUDO_EMAIL, STRING, text_args, LATIN1,             \
           Pseudonym_engine::EMAIL_LENGTH, PSEUDONYM, use_statement_key,      \
           email_row)                                                         \
  FUNCTION(pseudo_ssn, PSEUDO_SSN, STRING, text_args, LATIN1,                 \
           Pseudonym_engine::SSN_LENGTH, PSEUDONYM, use_statement_key,        \
           ssn_row)                                                           \
  FUNCTION(pseudo_us_phone, PSEUDO_US_PHONE, STRING, text_args, LATIN1,       \
           Pseudonym_engine::US_PHONE_LENGTH, PSEUDONYM, use_statement_key,   \
           us_phone_row)                                                      \
  FUNCTION(pseudo_pan, PSEUDO_PAN, STRING, text_args, LATIN1,                 \
           Pseudonym_engine::PAN_MAX_DIGITS, PSEUDONYM, use_statement_key,    \
           pan_row)                                                           \
  FUNCTION(pseudo_text, PSEUDO_TEXT, STRING, text_args, OF_FIRST_ARGUMENT, 0, \
           PSEUDONYM, use_statement_key, text_row)                            \
  FUNCTION(pseudo_dictionary, PSEUDO_DICTIONARY, STRING, dictionary_args,     \
           LATIN1, 0, PSEUDONYM, use_statement_key, dictionary_row)           \
  FUNCTION(pseudo_range, PSEUDO_RANGE, INTEGER, range_args, UNDECLARED, 0,    \
           PSEUDONYM, use_statement_key, range_row)

// fpe_functions.cc
#define VEILIX_FPE_FUNCTIONS(FUNCTION, ALIAS)                                \
  FUNCTION(fpe_encrypt, FPE_ENCRYPT, STRING, fpe_args, OF_FIRST_ARGUMENT, 0, \
           FPE, bind_encrypt, encrypt_row)                                   \
  FUNCTION(fpe_decrypt, FPE_DECRYPT, STRING, fpe_args, OF_FIRST_ARGUMENT, 0, \
           FPE, bind_decrypt, decrypt_row)                                   \
  FUNCTION(fpe_encrypt_text, FPE_ENCRYPT_TEXT, STRING, fpe_args,             \
           OF_FIRST_ARGUMENT, 0, FPE, bind_encrypt, encrypt_text_row)        \
  FUNCTION(fpe_decrypt_text, FPE_DECRYPT_TEXT, STRING, fpe_args,             \
           OF_FIRST_ARGUMENT, 0, FPE, bind_decrypt, decrypt_text_row)

// partial_mask_functions.cc
#define VEILIX_PARTIAL_MASK_FUNCTIONS(FUNCTION, ALIAS)                        \
  FUNCTION(mask_email, MASK_EMAIL, STRING, EMAIL_TABLE, OF_FIRST_ARGUMENT, 0, \
           TOKEN, bind_email_mask, mask_email_row)                            \
  FUNCTION(mask_phone, MASK_PHONE, STRING, PHONE_TABLE, OF_FIRST_ARGUMENT, 0, \
           TOKEN, bind_phone_mask, mask_phone_row)                            \
  FUNCTION(mask_ipv4, MASK_IPV4, STRING, IPV4_TABLE, LATIN1, 15, NONE,        \
           no_init_step, mask_ipv4_row)

// noise_functions.cc
#define VEILIX_NOISE_FUNCTIONS(FUNCTION, ALIAS)                                \
  FUNCTION(gen_noise, GEN_NOISE, INTEGER, NOISE_TABLE, UNDECLARED, 0, DRAWING, \
           bind_noise_engine, gen_noise_row)                                   \
  FUNCTION(gen_noise_date, GEN_NOISE_DATE, STRING, DATE_NOISE_TABLE, LATIN1,   \
           19, DRAWING, bind_noise_engine, gen_noise_date_row)                 \
  FUNCTION(pseudo_noise, PSEUDO_NOISE, INTEGER, KEYED_NOISE_TABLE, UNDECLARED, \
           0, PSEUDONYM, use_statement_key, pseudo_noise_row)                  \
  FUNCTION(pseudo_noise_date, PSEUDO_NOISE_DATE, STRING,                       \
           KEYED_DATE_NOISE_TABLE, LATIN1, 19, PSEUDONYM, use_statement_key,   \
           pseudo_noise_date_row)                                              \
  FUNCTION(pseudo_date_shift, PSEUDO_DATE_SHIFT, STRING, SHIFT_ARGUMENTS,      \
           LATIN1, 19, PSEUDONYM, use_statement_key, pseudo_date_shift_row)

// generalise_functions.cc
#define VEILIX_GENERALISE_FUNCTIONS(FUNCTION, ALIAS)                           \
  FUNCTION(mask_range, MASK_RANGE, STRING, RANGE_MASK_TABLE, LATIN1, 44, NONE, \
           no_init_step, mask_range_row)                                       \
  FUNCTION(mask_date, MASK_DATE, STRING, DATE_MASK_TABLE, LATIN1, 19, NONE,    \
           no_init_step, mask_date_row)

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

/* Whether a function of state family S exports NAME_deinit:
 * VEILIX_HAS_DEINIT_##S. */
#define VEILIX_HAS_DEINIT_NONE false
#define VEILIX_HAS_DEINIT_TEXT true
#define VEILIX_HAS_DEINIT_TOKEN true
#define VEILIX_HAS_DEINIT_DRAWING true
#define VEILIX_HAS_DEINIT_GENERATOR true
#define VEILIX_HAS_DEINIT_PSEUDONYM true
#define VEILIX_HAS_DEINIT_FPE true

#endif
