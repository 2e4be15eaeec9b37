/* The current connection, its security context, message templates,
 * warnings and the system character set. All are functions and data of the
 * host, linked to the plug-in when it is loaded.
 */
#ifndef QUARN_HOST_CONNECTION_H
#define QUARN_HOST_CONNECTION_H

#define QUARN_HOST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct THD;          /* one client connection (session), host-owned */
struct charset_info; /* a character-set descriptor, opaque */

#define QUARN_SUPER_ACL (1ULL << 15)

struct security_context {
  unsigned long long global_access; /* QUARN_*_ACL bits */
};

/* Message numbers the plug-ins use with the host's templates. */
#define QUARN_ER_SPECIFIC_ACCESS_DENIED 1227 /* one text: the privilege */
#define QUARN_ER_WARN_DEPRECATED_SYNTAX 1287 /* two texts: old, new */
#define QUARN_ER_PLUGIN_EXCEPTION \
  13987 /* three texts: doing what, plug-in, reason */

#define QUARN_WARN_LEVEL_NOTE 0
#define QUARN_WARN_LEVEL_WARN 1
#define QUARN_WARN_LEVEL_ERROR 2

/* The connection the calling thread serves, or null. */
QUARN_HOST_API struct THD *_current_thd_noinline(void);
/* The connection's security context, or null when it has none. */
QUARN_HOST_API struct security_context *thd_security_context(struct THD *thd);
/* Message templates (printf-style): in the connection's language, and in the
 * host's default language. Never null; an unknown code gives a text that
 * says so. */
QUARN_HOST_API const char *ER_THD(struct THD *thd, int code);
QUARN_HOST_API const char *ER_DEFAULT(int code);
/* Adds a warning to the connection's list (SHOW WARNINGS). */
QUARN_HOST_API void push_warning_printf(struct THD *thd, int level,
                                        unsigned int code, const char *format,
                                        ...)
    __attribute__((format(printf, 4, 5)));

QUARN_HOST_API extern const struct charset_info *system_charset_info;

#ifdef __cplusplus
}
#endif

#endif
