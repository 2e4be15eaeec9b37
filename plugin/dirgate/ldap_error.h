/* The texts that LDAP failures are logged with: the library's words for a
 * result code, the server a connection was opened to, and the directory's
 * own diagnostic text. The one place such a text is made.
 */
#ifndef DIRGATE_LDAP_ERROR_H
#define DIRGATE_LDAP_ERROR_H

#include <string>

#include "log_server.h"

namespace dirgate {

struct Ldap_connection;

/* Logs `message` at `level` with one text argument: " LDAP error: <library
 * text>" for a non-zero `rc`, the empty text for 0. The line names the
 * caller's place. */
void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc);

/* As above, with the connection's server and the directory's own
 * diagnostic text (LDAP_OPT_DIAGNOSTIC_MESSAGE, e.g. Active Directory's
 * "data 52e") added: " LDAP error: <text> (<url>: <diagnostic>)". With
 * `rc` 0 and a connection the text names the server only. */
void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc, const Ldap_connection *connection);
/* The text log_ldap_error writes for that connection and code. */
std::string ldap_error_text(int rc, const Ldap_connection *connection);

}  // namespace dirgate

#endif
