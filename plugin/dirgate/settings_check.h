/* A check of the settings for one login name, without the user's password.
 *
 * It runs what a login of that name would run, but the user's bind: over
 * connections of its own, to each server of server_host in turn (as a
 * login's own connection tries them) until one answers, it reports the
 * connection and its TLS, the service bind, the user's DN (from the
 * account's authentication string or the user search), the groups and the
 * account the mapping list chooses, and whether the host would let the
 * login proceed as that account. It never binds as the user, borrows
 * nothing from the pool, marks no server down or up, and touches neither
 * the failure budget, the kept searches nor a login's counter; what it
 * learns of a service bind is what dirgate_servers shows
 * (note_service_bind). Lines go to the logger as a login's would, at the
 * levels above the default.
 */
#ifndef DIRGATE_SETTINGS_CHECK_H
#define DIRGATE_SETTINGS_CHECK_H

#include <functional>
#include <optional>
#include <string>

namespace dirgate {

class Ldap_config;
class Logger_server;
struct Connection_records;

/* What the host says of the account `name`: whether it exists, its
 * authentication plug-in and string. */
struct Checked_account {
  /* Why the host could not say (then `exists` is false); empty when it
   * answered. */
  std::string unknown_because;
  bool exists = false;
  std::string plugin;
  std::string auth_string;
};

/* Whether the host would let a login to the checked account proceed as
 * `target`: empty when it would, otherwise why not. */
using May_proceed_as = std::function<std::string(const std::string &target)>;

/* The report, one line per step, each ending with the step's time in
 * milliseconds where the step talks to the directory: "server
 * ldap://h:389: connected, StartTLS, certificate verified (3.1 ms)",
 * "service bind: accepted as 'cn=svc,...' (0.4 ms)", "user DN: ...",
 * "groups: ...", "account: ...". `config`, `logger` and `records` (where
 * the connections record how servers fared; the check counts nothing in
 * them) outlive the call; thread-safe as a login is. */
std::string check_settings(const Ldap_config &config, Logger_server &logger,
                           Connection_records &records, const std::string &name,
                           const Checked_account &account,
                           const May_proceed_as &may_proceed_as);

}  // namespace dirgate

#endif
