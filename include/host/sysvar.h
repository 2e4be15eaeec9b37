/* System variables that a plug-in declares and the host publishes.
 *
 * A declaration `d` with name N of plug-in P is published as "P_N": readable
 * with SHOW VARIABLES, assignable with SET GLOBAL, and settable as a start-up
 * option. At install the host stores the default (or the start-up option's
 * value) into *d.value before the plug-in's init runs.
 *
 * Assignment: the host converts the new value to the variable's type and
 * checks the range; then it calls d.check (when set), which writes the
 * accepted value into `save` and returns 0, or refuses with non-zero; then
 * d.update (when set) with `var_ptr` = d.value and `save`, or, without one,
 * stores *save into *d.value itself.
 *
 * Strings with QUARN_SYSVAR_MEMALLOC: every value the host stores is a copy
 * made with the host's memory service (services.h). `save` then points at
 * such a copy; the update callback stores it into *var_ptr, or frees it with
 * the memory service and stores another host-allocated string. The host
 * frees the value a variable held before, and what a variable holds at
 * uninstall. A null value is a variable without a value.
 */
#ifndef QUARN_HOST_SYSVAR_H
#define QUARN_HOST_SYSVAR_H

#ifdef __cplusplus
extern "C" {
#endif

struct THD;
struct sys_var_decl;

/* Variable types; *value is bool, int, unsigned int or char * (a
 * zero-terminated text or null). */
enum quarn_sysvar_type {
  QUARN_SYSVAR_BOOL = 1,
  QUARN_SYSVAR_INT = 2,
  QUARN_SYSVAR_UINT = 3,
  QUARN_SYSVAR_STR = 4
};

/* Flags. */
#define QUARN_SYSVAR_RQCMDARG 0x0000 /* start-up option needs an argument */
#define QUARN_SYSVAR_OPCMDARG 0x0100 /* start-up option argument optional */
#define QUARN_SYSVAR_MEMALLOC 0x0200 /* string values in host memory */
#define QUARN_SYSVAR_READONLY 0x0400 /* not assignable at run time */

/* The candidate value of an assignment, handed to check callbacks. */
enum quarn_value_type { QUARN_VALUE_STRING = 0, QUARN_VALUE_INT = 1 };
struct quarn_value {
  int (*value_type)(struct quarn_value *);
  /* The value as text: a pointer to `buffer` or to the host's memory, valid
   * until the callback returns; null for NULL. *length: in, the buffer's
   * capacity; out, the text's length. */
  const char *(*val_str)(struct quarn_value *, char *buffer, int *length);
  /* The value as an integer; 0 success. */
  int (*val_int)(struct quarn_value *, long long *out);
  /* 1 when the integer is unsigned. */
  int (*is_unsigned)(struct quarn_value *);
};

typedef int (*sysvar_check_fn)(struct THD *thd, struct sys_var_decl *var,
                               void *save, struct quarn_value *value);
typedef void (*sysvar_update_fn)(struct THD *thd, struct sys_var_decl *var,
                                 void *var_ptr, const void *save);

struct sys_var_decl {
  int type;         /* quarn_sysvar_type */
  int flags;        /* QUARN_SYSVAR_* */
  const char *name; /* without the plug-in prefix */
  const char *comment;
  sysvar_check_fn check;   /* may be null */
  sysvar_update_fn update; /* may be null */
  void *value;             /* the plug-in's variable */
  const char *def_str;     /* default of a string (null: no value) */
  long long def_val;       /* default of a number or bool (0/1) */
  long long min_val;       /* range of a number, both ends included */
  long long max_val;
  long long blk_sz; /* values are multiples of this (1: any) */
};

#ifdef __cplusplus
}
#endif

#endif
