// The texts of logged LDAP failures: result code, server and diagnostic.
#include "ldap_error.h"

#include <ldap.h>

#include "connection.h"
#include "ldap_result.h"

namespace dirgate {

namespace {

void write_ldap_error(Logger_server &logger, const Log_message &message,
                      Log_level level, const std::string &text) {
  const char *argument = text.c_str();
  switch (level) {
    case Log_level::ERROR:
      logger.log<Log_level::ERROR>(message, argument);
      break;
    case Log_level::WARNING:
      logger.log<Log_level::WARNING>(message, argument);
      break;
    case Log_level::INFO:
      logger.log<Log_level::INFO>(message, argument);
      break;
    case Log_level::DEBUG:
      logger.log<Log_level::DEBUG>(message, argument);
      break;
  }
}

}  // namespace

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
  write_ldap_error(logger, message, level, ldap_error_text(rc, nullptr));
}

void log_ldap_error(Logger_server &logger, Log_message message, Log_level level,
                    int rc, const Ldap_connection *connection) {
  write_ldap_error(logger, message, level, ldap_error_text(rc, connection));
}

}  // namespace dirgate
