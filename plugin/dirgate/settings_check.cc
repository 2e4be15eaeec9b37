/*
 * Walks through the steps of a login for one name and returns what happened as text, a line or
 * more per step. Connecting and the service bind come first, then the user's DN, then the groups
 * and the account chosen from them. One Connection_loan carries the bound connection from step to
 * step, and one Step_context carries the settings and the Rejection_record that explains a failed
 * search. The order matters, since each step uses what the one before it left. A step that fails
 * ends the report, with the lines gathered so far kept in front of its own.
 */
#include "settings_check.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "connection_loan.h"
#include "connection_open.h"
#include "connection_records.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "login_bind.h"
#include "login_cache.h"
#include "login_groups.h"
#include "login_rejection.h"
#include "login_settings.h"
#include "server_list.h"
#include "statistics.h"
#include "user_search.h"

namespace dirgate {

namespace {

using Clock = std::chrono::steady_clock;

/* " (1.2 ms)": the time since `since`, to a tenth of a millisecond. */
std::string took(Clock::time_point since) {
  // Whole tenths are counted in integers and cut, not rounded: 1290 microseconds give 12, printed
  // as 1.2, and 90 microseconds give 0.0.
  auto tenths = std::chrono::duration_cast<std::chrono::microseconds>(
                    Clock::now() - since)
                    .count() /
                100;
  return " (" + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " ms)";
}

/* Opens a connection to `entry` into `loan`; `lines` gets its line. */
bool connect(const Ldap_connection_options &options,
             const Ldap_server_entry &entry, Connection_loan &loan,
             std::string &lines) {
  auto started = Clock::now();
  // Owned here until the open has succeeded. On failure it is destroyed at the return, so the
  // flags and the error text are read from it before that.
  auto connection = std::make_unique<Ldap_connection>();
  Status opened = open_server(options, entry, connection.get());
  bool uses_tls = entry.ldaps || options.tls;
  lines += "server " + entry.url + ": ";
  if (!opened.ok()) {
    // A handshake that began but did not complete counts as a TLS failure too, even when
    // tls_failed is not set. Only this case adds the hint about the CA path; a server that was not
    // reached gets the plain text.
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
  // The ldaps test comes before the StartTLS text because an ldaps entry speaks TLS from the first
  // byte even when options.tls is set as well.
  lines += !uses_tls     ? ", no TLS"
           : entry.ldaps ? ", ldaps, certificate verified"
                         : ", StartTLS, certificate verified";
  lines += took(started) + "\n";
  // The loan owns the connection from here on; the local pointer is empty afterwards, so nothing
  // below may use it.
  loan.hold_own(std::move(connection));
  return true;
}

/* What the host says of the account, as the report's first line (none
 * when the account is dirgate's). */
std::string account_line(const std::string &name,
                         const Checked_account &host_account) {
  // Must be tested before `exists`, which is also false when the host could not say; otherwise an
  // unanswered question would read as "no such account".
  if (!host_account.unknown_because.empty())
    return "account '" + name + "': not known (" +
           host_account.unknown_because + ")\n";
  if (!host_account.exists) return "account '" + name + "': no such account\n";
  if (host_account.plugin != "dirgate")
    return "account '" + name + "': identified with '" + host_account.plugin +
           "', not dirgate; checked as if it were, without its "
           "authentication string\n";
  return {};
}

/* The service bind on the first listed server that answers, into `loan`;
 * false when none answered or the bind was refused (`lines` says which). */
bool connect_and_bind(const Step_context &step,
                      const std::vector<Ldap_server_entry> &entries,
                      const Ldap_connection_options &options,
                      Connection_loan &loan, std::string &lines) {
  const std::string &service_dn = step.settings.service.dn;
  for (const Ldap_server_entry &entry : entries) {
    if (!connect(options, entry, loan, lines)) continue;
    // Restarted after the connect, so that the time shown for the bind does not include opening
    // the connection.
    auto started = Clock::now();
    Status bound = bind_service(step, loan.connection());
    std::string who =
        service_dn.empty()
            ? std::string("anonymously (dirgate_bind_root_dn is empty)")
            : "as '" + service_dn + "'";
    if (bound.ok()) {
      lines += "service bind: accepted " + who + took(started) + "\n";
      return true;
    }
    // A lost connection says nothing about the credentials, so the next server is tried.
    if (is_connection_failure(bound.ldap_rc())) {
      // The error text is read from the loan's connection, so this line has to be built before the
      // release below.
      lines += "service bind: no answer;" +
               ldap_error_text(bound.ldap_rc(), loan.connection()) +
               took(started) + "\n";
      loan.release();
      continue;
    }
    // A login stops here too: the server answered, with a refusal.
    lines += "service bind: refused " + who + ";";
    lines += ldap_error_text(bound.ldap_rc(), loan.connection());
    lines += "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
    lines += took(started) + "\n";
    return false;
  }
  // Reached when every entry failed to connect or lost its connection during the bind; the lines
  // above tell which happened to each.
  lines += "no listed server answered\n";
  return false;
}

/* The report's lines of the groups and the account, read on the held
 * connection for `user`. */
std::string groups_and_account(const Step_context &step, Connection_loan &loan,
                               Kept_answer &none, const std::string &name,
                               const Found_user &user,
                               const May_proceed_as &may_proceed_as) {
  const Login_settings &settings = step.settings;
  if (groups_read_as_user(settings, loan))
    return "groups: not read: without a service account a login reads them "
           "bound as the user, which the check does not do (set "
           "dirgate_bind_root_dn to check them)\n";
  auto started = Clock::now();
  Groups_found groups;
  std::string account;
  Status read = read_groups(step, loan, none, name, user, false, groups);
  // When the read failed, `mapped` takes over its failure and map_account is not run on incomplete
  // groups.
  Status mapped = read.ok() ? map_account(step, groups, account) : read;
  // Taken once, before any text is built, so it covers both the group search and the mapping.
  std::string groups_took = took(started);
  std::string lines;
  if (settings.group_search_attr.empty()) {
    lines += "groups: not searched (dirgate_group_search_attr is empty)" +
             groups_took + "\n";
  } else if (!read.ok()) {
    // The account line is left out here, because without the groups nothing can be said about the
    // mapping.
    return "groups: the group search failed" + step.rejection.detail +
           step.rejection.setting_hint(settings) + groups_took + "\n";
  } else {
    std::string names;
    for (const std::string &group : groups.names)
      names += (names.empty() ? "" : ", ") + group;
    lines += "groups: " + (names.empty() ? std::string("none found") : names) +
             groups_took + "\n";
  }
  if (!mapped.ok())
    return lines + "account: none: no group of the mapping list '" +
           settings.account.group_mapping + "' matched; a login is rejected\n";
  // An empty `account` after a successful mapping means that no other account was chosen, so the
  // login keeps its own name. With name "ann" and account "staff" the target is "staff"; with no
  // account it is "ann".
  std::string target = account.empty() ? name : account;
  lines += "account: " + target;
  if (!account.empty())
    lines += settings.account.group_mapping.empty()
                 ? " (the first group)"
                 : " (from the mapping list)";
  // The host is asked about the account the login would end up as, not the name typed. A refusal
  // is only reported.
  std::string refused = may_proceed_as(target);
  lines += refused.empty() ? "; the host lets the login proceed as it\n"
                           : "; the host would refuse: " + refused + "\n";
  return lines;
}

}  // namespace

std::string check_settings(const Ldap_config &config, Logger_server &logger,
                           Connection_records &records, const std::string &name,
                           const Checked_account &account,
                           const May_proceed_as &may_proceed_as) {
  // An account that is unknown, missing or of another plug-in does not stop the check; its line
  // stays in front of whatever follows.
  std::string lines = account_line(name, account);
  // A check is no login: it counts into a record nobody shows, and reaches
  // no pool, failure budget or cache.
  Statistics uncounted;
  const Login_services services{config, logger, records, uncounted};
  // Checked as a login to an account of dirgate's with this string would
  // be; another plug-in's string means nothing here, so it is left out.
  std::optional<std::string> auth_string;
  // A dirgate account with an empty string still passes a value here; only the other cases leave
  // the optional unset.
  if (account.exists && account.plugin == "dirgate")
    auth_string = account.auth_string;
  const Login_settings settings =
      take_login_settings(config, name, auth_string);
  // Shared through `step`: the steps below write the cause and detail of a failure into it, and
  // the report reads them afterwards.
  Rejection_record rejection;
  const Step_context step{services, settings, rejection};
  log_account(logger, settings);

  Ldap_connection_options options(config, logger, records);
  // Tested apart from the entries below, so that an empty setting is told from one that is filled
  // in but gives no server.
  if (split_hosts(options.host).empty())
    return lines + "server: none: dirgate_server_host is empty\n";
  std::vector<Ldap_server_entry> entries;
  // Reading can succeed and still give an empty list: a discovery entry with a valid domain may
  // stand for no server at all.
  if (!read_server_entries(options, entries).ok() || entries.empty())
    return lines + "server: dirgate_server_host names no usable server\n";
  Connection_loan loan;
  if (!connect_and_bind(step, entries, options, loan, lines)) return lines;

  // A login's steps up to the user's bind, which the check leaves out.
  auto started = Clock::now();
  Kept_answer none(nullptr, 0, 0, name, settings.auth_string);
  Found_user user;
  Status found = find_user(step, loan, none, name, user);
  if (!found.ok()) {
    // For an unknown user the search itself worked, so the detail stands alone without the words
    // that the search failed.
    std::string why = rejection.cause == Rejection::UNKNOWN_USER
                          ? std::string()
                          : ": the user search failed";
    return lines + "user DN: none" + why + rejection.detail +
           rejection.setting_hint(settings) + took(started) + "\n";
  }
  // A successful find_user may still leave the DN empty, when no entry matched. The report ends
  // here, since the groups are read for a found user.
  if (user.dn.empty()) {
    return lines + "user DN: none: no entry matches '" +
           settings.account.search_filter + "' under '" +
           settings.bind_base_dn + "'" + took(started) + "\n";
  }
  bool from_string = !settings.account.dn.empty();
  lines += "user DN: " + user.dn +
           (from_string ? " (from the authentication string)" : "") +
           took(started) + "\n";
  return lines +
         groups_and_account(step, loan, none, name, user, may_proceed_as);
}

}  // namespace dirgate
