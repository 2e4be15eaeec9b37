/* Why a login is rejected, and the rejected login's one error line.
 *
 * A Rejection_record is filled by the steps of one login as they fail: the
 * cause, what the directory said, and the LDAP code; the last failure of
 * the last attempt is the one reported. The record is the login's own,
 * passed to each step that may fail; it lives on the login's thread.
 */
#ifndef DIRGATE_LOGIN_REJECTION_H
#define DIRGATE_LOGIN_REJECTION_H

#include <string>

#include "failure_budget.h"
#include "statistics.h"

namespace dirgate {

class Logger_server;
struct Ldap_connection;
struct Login_settings;

struct Rejection_record {
  Rejection cause = Rejection::OTHER;
  /* What to say about it (": what; LDAP error: text (server: diagnostic)"). */
  std::string detail;
  int rc = 0; /* the LDAP code that came with it (0: none) */
  /* The directory answered a user's bind of this login with invalid
   * credentials: a failure for the budget. Kept across attempts. */
  bool password_refused = false;

  /* Records why the login fails, as the step that failed saw it: `what`
   * happened, and the LDAP code `rc` (0: none) on `connection`'s server. */
  void note(Rejection cause, int rc, const Ldap_connection *connection,
            const std::string &what = {});
  /* Forgets the cause, as a new attempt on another connection begins. */
  void restart();
  /* The setting to look at for the failure recorded so far, as the end of
   * the rejection line ("; check dirgate_bind_base_dn: ..."); empty when
   * no setting is the likely cause. */
  std::string setting_hint(const Login_settings &settings) const;
};

/* Counts a rejected login under `cause` and writes its one error line
 * (15134): the login name, the client's host and `why` (the cause and what
 * the directory said; never the password). */
void log_rejected_login(Logger_server &logger, Statistics &statistics,
                        const std::string &name, const std::string &client_host,
                        Rejection cause, const std::string &why);

/* The same for a login that went to the directory and failed there:
 * `why` is made from `rejection` and the hint `settings` give. */
void log_rejected_login(Logger_server &logger, Statistics &statistics,
                        const std::string &name, const std::string &client_host,
                        const Rejection_record &rejection,
                        const Login_settings &settings);

/* Counts a login the failure budget refused and writes its line when it is
 * the first refusal of that name and class since the class was spent. */
void log_throttled_login(Logger_server &logger, Statistics &statistics,
                         const std::string &name,
                         const std::string &client_host,
                         const Failure_budget::Refusal &refusal);

}  // namespace dirgate

#endif
