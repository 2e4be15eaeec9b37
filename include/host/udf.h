/* Loadable functions: the records the host passes and the signatures it
 * resolves.
 *
 * A function NAME is three exports of a library:
 *   bool NAME_init(udf_init *initid, udf_args *args, char *message);
 *       once per call site and statement; true refuses the call, with a
 *       zero-terminated reason in `message` (QUARN_UDF_MESSAGE_SIZE bytes).
 *   char *NAME(udf_init *, udf_args *, char *result, unsigned long *length,
 *              unsigned char *is_null, unsigned char *error);
 *       for RETURNS STRING, once per row; returns the result bytes and sets
 *       *length (may return `result`, a host buffer of
 *       QUARN_UDF_RESULT_BUFFER_SIZE bytes, or memory of its own that stays
 *       valid until the next row or NAME_deinit).
 *   long long NAME(udf_init *, udf_args *, unsigned char *is_null,
 *                  unsigned char *error);
 *       for RETURNS INTEGER.
 *   void NAME_deinit(udf_init *initid);   optional; after the last row.
 * Setting *is_null makes the row's value NULL; setting *error makes it NULL
 * and marks the row as failed.
 */
#ifndef QUARN_HOST_UDF_H
#define QUARN_HOST_UDF_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Argument and result type codes. */
enum quarn_arg_type {
  QUARN_STRING_RESULT = 0,
  QUARN_REAL_RESULT = 1,
  QUARN_INT_RESULT = 2
};

#define QUARN_UDF_MESSAGE_SIZE 512
#define QUARN_UDF_RESULT_BUFFER_SIZE 766

/* Per-call record, one for each call site and statement. */
struct udf_init {
  bool maybe_null; /* the function may return NULL; host default true */
  unsigned long
      max_length;  /* longest result in bytes; host default set by type */
  char *ptr;       /* the function's own per-call pointer; null at init */
  bool const_item; /* result is the same for every row; host: true when
                      every argument is constant */
  void *extension; /* host-private (result attributes) */
};

/* Arguments of one call. At init a constant argument carries its value, any
 * other argument a null value pointer; in a row every argument carries the
 * row's value (null for SQL NULL). An integer value points at a long long. */
struct udf_args {
  unsigned int arg_count;
  enum quarn_arg_type *arg_type;
  char **args;
  unsigned long *lengths; /* byte lengths of string values */
  char *maybe_null;       /* 1 where the argument can be NULL */
  void *extension;        /* host-private (argument attributes) */
};

typedef bool (*udf_init_fn)(struct udf_init *, struct udf_args *, char *);
typedef char *(*udf_string_fn)(struct udf_init *, struct udf_args *, char *,
                               unsigned long *, unsigned char *,
                               unsigned char *);
typedef long long (*udf_int_fn)(struct udf_init *, struct udf_args *,
                                unsigned char *, unsigned char *);
typedef void (*udf_deinit_fn)(struct udf_init *);

#ifdef __cplusplus
}
#endif

#endif
