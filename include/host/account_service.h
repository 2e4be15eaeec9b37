/* "quarn_accounts": what the host knows of its accounts, for a plug-in that
 * reports on a login without running one (acquired through the registry,
 * services.h, under QUARN_SERVICE_ACCOUNTS).
 *
 * The answers hold only while the host runs a statement in the calling
 * thread's session (a loadable function's row, for instance); anywhere else
 * every operation returns QUARN_ACCOUNTS_UNAVAILABLE.
 */
#ifndef QUARN_HOST_ACCOUNT_SERVICE_H
#define QUARN_HOST_ACCOUNT_SERVICE_H

#include <stddef.h>

#include "host/services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every operation. */
enum quarn_accounts_result {
  QUARN_ACCOUNTS_OK = 0,
  QUARN_ACCOUNTS_NO_SUCH_ACCOUNT = 1, /* the (target) account does not exist */
  QUARN_ACCOUNTS_NO_PROXY_GRANT = 2,  /* the login's account holds no GRANT
                                         PROXY on the target */
  QUARN_ACCOUNTS_TOO_LONG = 3,        /* an out buffer is too small; nothing
                                         was copied */
  QUARN_ACCOUNTS_UNAVAILABLE = 4      /* no statement of this session holds
                                         the accounts, or a null argument */
};

struct quarn_accounts_service {
  /* 1st: the account `name`'s authentication plug-in (lower case) and its
   * authentication string as kept, each copied with a terminating zero into
   * the caller's buffers of the sizes given; *auth_string_length receives
   * the string's length. */
  int (*lookup)(const char *name, char *plugin, size_t plugin_size,
                char *auth_string, size_t auth_string_size,
                size_t *auth_string_length);
  /* 2nd: whether a login to `login` that a plug-in authenticated as
   * `target` would be let proceed: OK when `target` is `login`, or exists
   * and `login` holds GRANT PROXY on it; NO_SUCH_ACCOUNT or NO_PROXY_GRANT
   * otherwise. */
  int (*may_proceed_as)(const char *login, const char *target);
};

#ifdef __cplusplus
}
#endif

#endif
