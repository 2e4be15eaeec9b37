/* Plug-in declaration records and the three exports every plug-in library
 * carries.
 *
 * The host reads `_quarn_plugin_interface_version_` and
 * `_quarn_sizeof_struct_st_plugin_` first and refuses the library when either
 * differs from its own; then it walks `_quarn_plugin_declarations_` up to the
 * first record whose `type` and `name` are both zero.
 *
 * Results, one rule per kind of function:
 *   - the int callbacks and service functions of this interface (a
 *     plug-in's init and check_uninstall, a system variable's check, a
 *     status function, the host's services) return 0 for success and
 *     non-zero for failure;
 *   - authentication returns QUARN_AUTH_ACCEPT or QUARN_AUTH_REJECT
 *     (auth.h), never a bare number;
 *   - the one bool of the interface, a loadable function's NAME_init
 *     (udf.h), returns true to refuse the call, as database servers have it;
 *   - the stand-in host's own C++ functions (host/) return true for
 *     success and false for failure, with the reason in an error text.
 */
#ifndef QUARN_HOST_PLUGIN_H
#define QUARN_HOST_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version the host speaks; a library exporting another is refused. */
#define QUARN_PLUGIN_INTERFACE_VERSION 0x010B

/* Plug-in types. */
#define QUARN_DAEMON_PLUGIN 0 /* a plain server plug-in */
#define QUARN_AUTHENTICATION_PLUGIN \
  7 /* `info` points at an st_auth_descriptor */

/* Licences a declaration may state (the `license` field). */
#define QUARN_LICENSE_PROPRIETARY 0
#define QUARN_LICENSE_BSD 1

struct sys_var_decl;
struct status_var_decl;

/* Called with the host's opaque handle of the installed plug-in.
 * init: 0 success, non-zero failure (the plug-in is not installed).
 * check_uninstall: 0 allows the uninstall. deinit: result is ignored. */
typedef int (*plugin_hook_fn)(void *plugin_handle);

/* One plug-in declaration. 112 bytes on LP64 (checked below). */
struct st_plugin {
  int type;   /* QUARN_*_PLUGIN */
  void *info; /* type-specific descriptor */
  const char *name;
  const char *author;
  const char *descr;
  int license;
  plugin_hook_fn init;
  plugin_hook_fn check_uninstall; /* may be null */
  plugin_hook_fn deinit;          /* may be null */
  unsigned int version;
  struct status_var_decl *status_vars; /* may be null */
  struct sys_var_decl **system_vars;   /* null-terminated array, may be null */
  void *reserved;
  unsigned long flags;
};

#ifdef __cplusplus
}
static_assert(sizeof(void *) != 8 || sizeof(st_plugin) == 112,
              "the plug-in declaration record must be 112 bytes on 64-bit");
#else
_Static_assert(sizeof(void *) != 8 || sizeof(struct st_plugin) == 112,
               "the plug-in declaration record must be 112 bytes on 64-bit");
#endif

/* Names of the exports, for the host's dlsym. */
#define QUARN_SYM_INTERFACE_VERSION "_quarn_plugin_interface_version_"
#define QUARN_SYM_SIZEOF_PLUGIN "_quarn_sizeof_struct_st_plugin_"
#define QUARN_SYM_DECLARATIONS "_quarn_plugin_declarations_"

/* Visibility of everything a plug-in exports to the host. Plug-ins are built
 * with hidden visibility; only what carries this attribute is seen. */
#define QUARN_EXPORT __attribute__((visibility("default")))

/* Declares the three exports in a plug-in's source, e.g.
 *   QUARN_DECLARE_PLUGIN_EXPORTS(2);
 *   st_plugin _quarn_plugin_declarations_[2] = {{...}, {0, ...}};
 * (the count includes the all-zero terminator). */
#ifdef __cplusplus
#define QUARN_DECLARE_PLUGIN_EXPORTS(count)                                    \
  extern "C" QUARN_EXPORT const int _quarn_plugin_interface_version_;          \
  extern "C" QUARN_EXPORT const int _quarn_sizeof_struct_st_plugin_;           \
  extern "C" QUARN_EXPORT st_plugin _quarn_plugin_declarations_[count];        \
  const int _quarn_plugin_interface_version_ = QUARN_PLUGIN_INTERFACE_VERSION; \
  const int _quarn_sizeof_struct_st_plugin_ = sizeof(st_plugin)
#endif

#endif
