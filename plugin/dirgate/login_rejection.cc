#include "login_rejection.h"

#include "connection.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "login_settings.h"
#include "server_list.h"

namespace dirgate {

void Rejection_record::note(Rejection cause_in, int rc_in,
                            const Ldap_connection *connection,
                            const std::string &what) {
  // A server that failed or did not answer is the cause, whichever step met
  // it; past the password the groups' failure stays the cause.
  if (is_connection_failure(rc_in) && cause_in != Rejection::GROUP_SEARCH)
    cause_in = Rejection::DIRECTORY_UNREACHABLE;
  cause = cause_in;
  rc = rc_in;
  detail.clear();
  if (!what.empty()) detail = ": " + what;
  // " LDAP error: text (server: diagnostic)", or " (server)" alone.
  std::string error = ldap_error_text(rc_in, connection);
  if (error.starts_with(" LDAP error:")) detail += ";";
  detail += error;
}

void Rejection_record::restart() {
  cause = Rejection::OTHER;
  detail.clear();
  rc = 0;
}

std::string Rejection_record::setting_hint(
    const Login_settings &settings) const {
  if (split_hosts(settings.server_host.c_str()).empty())
    return "; dirgate_server_host is empty";
  if (cause == Rejection::SERVICE_ACCOUNT)
    return "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
  // The user search, and the group search but from the user's own entry,
  // run under bind_base_dn: a base the directory lacks is the setting's.
  bool under_base =
      cause == Rejection::USER_SEARCH ||
      (cause == Rejection::GROUP_SEARCH && !groups_from_user_entry(settings));
  if (under_base && rc == LDAP_NO_SUCH_OBJECT)
    return "; check dirgate_bind_base_dn: the directory has no entry '" +
           settings.bind_base_dn + "'";
  // A TLS failure's own text names dirgate_ca_path already.
  return "";
}

void log_rejected_login(Logger_server &logger, Statistics &statistics,
                        const std::string &name, const std::string &client_host,
                        Rejection cause, const std::string &why) {
  statistics.reject(cause);
  logger.log<Log_level::ERROR>(15134, name.c_str(), client_host.c_str(),
                               why.c_str());
}

void log_rejected_login(Logger_server &logger, Statistics &statistics,
                        const std::string &name, const std::string &client_host,
                        const Rejection_record &rejection,
                        const Login_settings &settings) {
  std::string why = rejection_text(rejection.cause);
  // Past the password: say that it was accepted, so that the failure is
  // not taken for a wrong password.
  if (rejection.cause == Rejection::GROUP_SEARCH)
    why = "password accepted, then the group search failed";
  else if (rejection.cause == Rejection::NO_LISTED_GROUP)
    why = "password accepted, then no group of the mapping list matched";
  log_rejected_login(logger, statistics, name, client_host, rejection.cause,
                     why + rejection.detail + rejection.setting_hint(settings));
}

void log_throttled_login(Logger_server &logger, Statistics &statistics,
                         const std::string &name,
                         const std::string &client_host,
                         const Failure_budget::Refusal &refusal) {
  // Every refusal counts; the line is written once per name and class
  // until the class refills, so that a guesser cannot flood the log.
  statistics.reject(Rejection::THROTTLED);
  if (!refusal.first) return;
  std::string why =
      std::string(rejection_text(Rejection::THROTTLED)) + ": the budget of " +
      (refusal.familiar_host
           ? "familiar host '" + client_host + "'"
           : "other hosts (those '" + name + "' has not logged in from)") +
      " is spent; no directory operation was made, and it refills in " +
      std::to_string(refusal.refills_in.count()) +
      " s (further refusals are counted, not logged, until then)";
  logger.log<Log_level::ERROR>(15134, name.c_str(), client_host.c_str(),
                               why.c_str());
}

}  // namespace dirgate
