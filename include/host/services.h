/* The service registry, its bootstrap, and the services reached through it.
 *
 * A plug-in that wants services exports a data pointer
 *   extern "C" QUARN_EXPORT registry_bootstrap_service
 * *plugin_registry_service; which the host sets before it calls the plug-in's
 * init. From the bootstrap the plug-in acquires the registry, and from the
 * registry named services. Every handle acquired is released through the
 * registry; the registry itself through the bootstrap.
 */
#ifndef QUARN_HOST_SERVICES_H
#define QUARN_HOST_SERVICES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An acquired service: a pointer to the service's table of operations. */
typedef void *service_handle;

struct registry_service {
  /* 1st: acquire the service called `name`; 0 success, non-zero: none. */
  int (*acquire)(const char *name, service_handle *out);
  /* 2nd: acquire `name` from the same provider as `related`. */
  int (*acquire_related)(const char *name, service_handle related,
                         service_handle *out);
  /* 3rd: release a handle from acquire; 0 success. */
  int (*release)(service_handle handle);
};

struct registry_bootstrap_service {
  /* 1st: the host's registry (never null while the host runs). */
  struct registry_service *(*acquire)(void);
  /* 2nd: give the registry back. */
  void (*release)(struct registry_service *registry);
};

/* Service names. */
#define QUARN_SERVICE_UDF_METADATA "quarn_udf_metadata"
#define QUARN_SERVICE_LOG_BUILTINS "log_builtins.quarn_server"
#define QUARN_SERVICE_LOG_BUILTINS_STRING "log_builtins_string.quarn_server"
#define QUARN_SERVICE_ACCOUNTS "quarn_accounts" /* account_service.h */

struct udf_init;
struct udf_args;

/* "quarn_udf_metadata": attributes of a loadable-function call's arguments
 * and result. The only attribute is "charset", whose value is a
 * `const char *` character-set name owned by the host (for a set, by the
 * caller until the call returns; the host copies it). 0 = success. */
struct udf_metadata_service {
  int (*argument_get)(struct udf_args *args, const char *attribute,
                      unsigned int index, void **out_value);
  int (*argument_set)(struct udf_args *args, const char *attribute,
                      unsigned int index, void *value);
  int (*result_get)(struct udf_init *initid, const char *attribute,
                    void **out_value);
  int (*result_set)(struct udf_init *initid, const char *attribute,
                    void *value);
};

/* Host memory. A plug-in that frees or replaces host-managed strings (system
 * variables declared with SYSVAR_MEMALLOC) exports
 *   extern "C" QUARN_EXPORT quarn_malloc_service_t *quarn_malloc_service;
 * which the host sets before init. `key` is an instrumentation key (0: none);
 * with QUARN_MY_WME in `flags` a failed allocation is written to the error
 * log. */
#define QUARN_MY_WME 16
struct quarn_malloc_service_t {
  void *(*malloc)(unsigned int key, size_t size, int flags); /* 1st */
  void *(*realloc)(unsigned int key, void *ptr, size_t size,
                   int flags);                                         /* 2nd */
  void *(*calloc)(unsigned int key, size_t n, size_t size, int flags); /* 3rd */
  void (*free)(void *ptr);                                             /* 4th */
  void *(*memdup)(unsigned int key, const void *from, size_t length,
                  int flags);                                     /* 5th */
  char *(*strdup)(unsigned int key, const char *from, int flags); /* 6th */
  char *(*strndup)(unsigned int key, const char *from, size_t length,
                   int flags); /* 7th */
};

#ifdef __cplusplus
}
#endif

#endif
