// The texts of logged LDAP failures: result code, server and diagnostic.
#include "ldap_error.h"

#include <ldap.h>

#include "connection.h"
#include "ldap_result.h"

namespace dirgate {

std::string ldap_error_text(int rc, const Ldap_connection *connection) {
  std::string text;
  if (reports_ldap_error(rc)) {
    text = " LDAP error: ";
    text += ldap_err2string(rc);
  }
  if (connection == nullptr || connection->url.empty()) return text;
  text += " (" + connection->url;
  char *diagnostic = nullptr;
  if (connection->handle != nullptr &&
      is_option_success(ldap_get_option(
          connection->handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic)) &&
      diagnostic != nullptr) {
    if (*diagnostic != '\0') text += std::string(": ") + diagnostic;
    ldap_memfree(diagnostic);
  }
  text += ")";
  return text;
}

void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc) {
  log_ldap_error(logger, message, level, rc, nullptr);
}

void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc, const Ldap_connection *connection) {
  // The text asks the handle for the server's diagnostic: made only for a
  // line that is written.
  if (!logger.writes(level)) return;
  logger.log_text(level, message, ldap_error_text(rc, connection).c_str());
}

}  // namespace dirgate
