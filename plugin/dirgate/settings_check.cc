#include "settings_check.h"

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "connection_open.h"
#include "ldap_authentication.h"
#include "ldap_error.h"
#include "log_server.h"
#include "server_list.h"

namespace {

using Clock = std::chrono::steady_clock;

/* " (1.2 ms)": the time since `since`, to a tenth of a millisecond. */
std::string took(Clock::time_point since) {
  auto tenths = std::chrono::duration_cast<std::chrono::microseconds>(
                    Clock::now() - since)
                    .count() /
                100;
  return " (" + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " ms)";
}

/* A login's object that stops before the user's bind. Made with no pool,
 * no failure budget and no cache, so that its steps (the login's own) can
 * reach none of them; it counts nothing. */
class Ldap_settings_check final : public Ldap_authentication {
 public:
  Ldap_settings_check(const Ldap_config &config, Logger_server &logger)
      : Ldap_authentication(config, nullptr, logger) {
    counts_logins = false;
  }

  std::string report(const std::string &name,
                     const Checked_account &host_account,
                     const May_proceed_as &may_proceed_as);

 protected:
  /* A login's steps up to the user's bind, which it leaves out: the user's
   * DN on the held connection (the groups are timed apart, in report). */
  Ldap_auth_result authenticate() override { return search_user(); }

 private:
  /* Opens a connection to one server into the loan; the line it gets. */
  bool connect(const Ldap_connection_options &options,
               const Ldap_server_entry &entry, std::string &lines);
};

bool Ldap_settings_check::connect(const Ldap_connection_options &options,
                                  const Ldap_server_entry &entry,
                                  std::string &lines) {
  auto started = Clock::now();
  auto connection = std::make_unique<Ldap_connection>();
  Status opened = open_server(options, entry, connection.get());
  bool uses_tls = entry.ldaps || options.tls;
  lines += "server " + entry.url + ": ";
  if (!opened.ok()) {
    bool tls_failed =
        connection->tls_failed || connection->tls_handshake_started;
    lines += tls_failed ? "connected, but no TLS session could be made"
                        : "connection failed";
    lines += ";" + ldap_error_text(opened.ldap_rc(), connection.get());
    if (tls_failed) lines += "; check dirgate_ca_path";
    lines += took(started) + "\n";
    return false;
  }
  lines += "connected";
  lines += !uses_tls     ? ", no TLS"
           : entry.ldaps ? ", ldaps, certificate verified"
                         : ", StartTLS, certificate verified";
  lines += took(started) + "\n";
  loan.hold_own(std::move(connection));
  return true;
}

std::string Ldap_settings_check::report(const std::string &name,
                                        const Checked_account &host_account,
                                        const May_proceed_as &may_proceed_as) {
  std::string lines;
  if (!host_account.unknown_because.empty()) {
    lines += "account '" + name + "': not known (" +
             host_account.unknown_because + ")\n";
  } else if (!host_account.exists) {
    lines += "account '" + name + "': no such account\n";
  } else if (host_account.plugin != "dirgate") {
    lines += "account '" + name + "': identified with '" + host_account.plugin +
             "', not dirgate; checked as if it were, without its "
             "authentication string\n";
  }
  // Checked as a login to an account of dirgate's with this string would
  // be; another plug-in's string means nothing here, so it is left out.
  user.name = name;
  given_auth_string = host_account.exists && host_account.plugin == "dirgate";
  if (given_auth_string) {
    auth_string =
        host_account.auth_string.substr(0, host_account.auth_string.find('\0'));
    auth_string_length = host_account.auth_string.size();
  }
  begin_attempt();

  Ldap_connection_options options(config, logger);
  if (split_hosts(options.host).empty())
    return lines + "server: none: dirgate_server_host is empty\n";
  std::vector<Ldap_server_entry> entries;
  if (!read_server_entries(options, entries).ok() || entries.empty())
    return lines + "server: dirgate_server_host names no usable server\n";

  bool answered = false;
  for (const Ldap_server_entry &entry : entries) {
    if (!connect(options, entry, lines)) continue;
    auto started = Clock::now();
    Ldap_auth_result bound = bind_service();
    std::string who = root.dn.empty() ? std::string(
                                            "anonymously (dirgate_bind_root_dn "
                                            "is empty)")
                                      : "as '" + root.dn + "'";
    if (!bound.failed) {
      lines += "service bind: accepted " + who + took(started) + "\n";
      answered = true;
      break;
    }
    if (is_connection_failure(bound.ldap_rc)) {
      lines += "service bind: no answer;" +
               ldap_error_text(bound.ldap_rc, loan.connection()) +
               took(started) + "\n";
      loan.release();
      continue;
    }
    // A login stops here too: the server answered, with a refusal.
    lines += "service bind: refused " + who + ";";
    lines += ldap_error_text(bound.ldap_rc, loan.connection());
    lines += "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
    lines += took(started) + "\n";
    return lines;
  }
  if (!answered) return lines + "no listed server answered\n";

  auto started = Clock::now();
  bool from_string = !user.dn.empty();
  Ldap_auth_result found = authenticate();
  if (found.failed) {
    std::string why = rejection == Rejection::UNKNOWN_USER
                          ? std::string()
                          : ": the user search failed";
    return lines + "user DN: none" + why + rejection_detail + setting_hint() +
           took(started) + "\n";
  }
  if (user.dn.empty()) {
    return lines + "user DN: none: no entry matches '" + account.search_filter +
           "' under '" + bind_base_dn + "'" + took(started) + "\n";
  }
  lines += "user DN: " + user.dn +
           (from_string ? " (from the authentication string)" : "") +
           took(started) + "\n";

  started = Clock::now();
  if (!groups_read_as_user()) read_groups();
  std::string groups_took = took(started);
  if (!groups_result) {
    lines +=
        "groups: not read: without a service account a login reads them "
        "bound as the user, which the check does not do (set "
        "dirgate_bind_root_dn to check them)\n";
    return lines;
  }
  if (group_search_attr.empty()) {
    lines += "groups: not searched (dirgate_group_search_attr is empty)" +
             groups_took + "\n";
  } else if (groups_result->failed && rejection != Rejection::NO_LISTED_GROUP) {
    return lines + "groups: the group search failed" + rejection_detail +
           setting_hint() + groups_took + "\n";
  } else {
    std::string names;
    for (const std::string &group : groups)
      names += (names.empty() ? "" : ", ") + group;
    lines += "groups: " + (names.empty() ? std::string("none found") : names) +
             groups_took + "\n";
  }
  if (groups_result->failed) {
    return lines + "account: none: no group of the mapping list '" +
           account.group_mapping + "' matched; a login is rejected\n";
  }
  std::string target = mapped_account.empty() ? name : mapped_account;
  lines += "account: " + target;
  if (!mapped_account.empty())
    lines += account.group_mapping.empty() ? " (the first group)"
                                           : " (from the mapping list)";
  std::string refused = may_proceed_as(target);
  lines += refused.empty() ? "; the host lets the login proceed as it\n"
                           : "; the host would refuse: " + refused + "\n";
  return lines;
}

}  // namespace

std::string check_settings(const Ldap_config &config, Logger_server &logger,
                           const std::string &name,
                           const Checked_account &account,
                           const May_proceed_as &may_proceed_as) {
  Ldap_settings_check check(config, logger);
  return check.report(name, account, may_proceed_as);
}
