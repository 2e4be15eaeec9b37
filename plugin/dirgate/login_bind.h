/* The binds of a login: as the service account, to search, and as the
 * user, which proves the password.
 *
 * A login is proved only by the directory accepting the user's DN with the
 * password given now: the user's bind is never skipped, and an empty DN or
 * password is refused before any traffic (an empty password would make an
 * unauthenticated bind, which the directory accepts without checking
 * anything). A bind as the service account that the connection already
 * holds with the current credentials is skipped.
 *
 * Each failure is written into the step's rejection record; the user's bind
 * refused with invalid credentials also marks the record's
 * password_refused.
 */
#ifndef DIRGATE_LOGIN_BIND_H
#define DIRGATE_LOGIN_BIND_H

#include <string>

#include "login_context.h"
#include "secret.h"
#include "status.h"

namespace dirgate {

class Connection_loan;
struct Ldap_connection;

/* `connection` bound as the service account (or anonymously when there is
 * none), binding only when it is not so already. */
Status bind_service(const Step_context &step, Ldap_connection *connection);

/* Binds as the user `dn` with `password` on the connection that checks
 * passwords: the pooled connection's second handle (opened to the same
 * server on first use), or a connection of the login's own itself. `name`
 * is the login name, for the line of a login without a DN. */
Status check_password(const Step_context &step, Connection_loan &loan,
                      const std::string &name, const std::string &dn,
                      const Secret &password);

}  // namespace dirgate

#endif
