#include "ldap_authentication.h"

#include <utility>

#include "connection_loan.h"
#include "connection_walk.h"
#include "failure_budget.h"
#include "ldap_error.h"
#include "log_server.h"
#include "login_bind.h"
#include "login_cache.h"
#include "login_groups.h"
#include "login_rejection.h"
#include "login_settings.h"
#include "search_cache.h"
#include "statistics.h"
#include "user_search.h"

namespace dirgate {

namespace {

/* Why a login that would proceed as `account` or record `dn` cannot: the
 * host's field for it is shorter. Empty when both fit. */
std::string name_too_long(const Login_request &request,
                          const std::string &account, const std::string &dn) {
  if (account.size() > request.longest_account)
    return "the account '" + account + "' is " +
           std::to_string(account.size()) +
           " bytes long; a login proceeds only as an account of at most " +
           std::to_string(request.longest_account) + " bytes";
  if (dn.size() > request.longest_external_user)
    return "the user's DN '" + dn + "' is " + std::to_string(dn.size()) +
           " bytes long; a login records only a DN of at most " +
           std::to_string(request.longest_external_user) + " bytes";
  return {};
}

/* The failure budget's check, before any directory operation: the
 * login's place in its class into `spending` (none when there is no
 * budget), or a refusal, counted and logged, when the class is spent. */
Status check_budget(const Login_services &services, const std::string &name,
                    const std::string &client_host,
                    std::optional<Failure_budget::Attempt> &spending) {
  if (services.budget == nullptr) return Status::success();
  spending.emplace(
      services.budget->begin(name, client_host, Failure_budget::Clock::now()));
  if (!spending->refusal()) return Status::success();
  log_throttled_login(services.logger, services.statistics, name, client_host,
                      *spending->refusal());
  return Status::failure(Failed_step::THROTTLED);
}

/* The failure budget's record, once the directory answered: an accepted
 * login, or a wrong `password` the directory refused. */
void record_budget(std::optional<Failure_budget::Attempt> &spending,
                   bool accepted, const Rejection_record &rejection,
                   const Secret &password) {
  if (!spending) return;
  if (accepted)
    spending->succeeded(Failure_budget::Clock::now());
  else if (rejection.password_refused &&
           rejection.cause == Rejection::WRONG_PASSWORD)
    spending->failed(password.view(), Failure_budget::Clock::now());
}

}  // namespace

Login_outcome Ldap_authentication::run(Login_request &request) {
  Logger_server &logger = services_.logger;
  const std::string name = std::move(request.name);
  const Secret password = std::move(request.password);
  const std::string &client_host = request.client_host;
  // Read before the settings, so that what this login finds under settings
  // an assignment replaces meanwhile is not kept (search_cache.h).
  std::uint64_t cache_generation =
      services_.cache != nullptr ? services_.cache->generation() : 0;
  const Login_settings settings =
      take_login_settings(services_.config, name, request.auth_string);
  logger.log<Log_level::INFO>(11754, name.c_str());

  // The failure budget first: a spent one refuses the login before the
  // directory is asked.
  std::optional<Failure_budget::Attempt> spending;
  if (!check_budget(services_, name, client_host, spending).ok()) return {};

  Rejection_record rejection;
  const Step_context step{services_, settings, rejection};
  // What earlier searches found for this login, when the cache is on: a
  // name kept as having no entry is refused without asking the directory.
  Kept_answer kept(services_.cache, settings.cache_ttl, cache_generation, name,
                   settings.auth_string);
  Connection_loan loan;
  Found_user user;
  Groups_found groups;
  std::optional<Status> groups_read; /* set once the groups were read */
  Status mapped = Status::success();
  std::string account; /* empty: the login proceeds as its own */
  auto read_groups_and_account = [&](bool bound_as_user) {
    groups_read =
        read_groups(step, loan, kept, name, user, bound_as_user, groups);
    if (groups_read->ok()) mapped = map_account(step, groups, account);
  };

  Status result = Status::success();
  bool user_absent = false;
  if (kept.user_unknown()) {
    result = kept.refuse_unknown_user(step, name);
  } else {
    log_account(logger, settings);
    Connection_walk walk(step, method_, kept, began_);
    while (walk.next(loan)) {
      // Every attempt starts from what the account says, so that one on
      // another server searches the user there again.
      user = Found_user{};
      groups_read.reset();
      account.clear();
      Status found = find_user(step, loan, kept, name, user);
      Status proved = found;
      if (found.ok()) {
        logger.log<Log_level::DEBUG>(11796, user.dn.c_str());
        if (groups_read_as_user(settings, loan)) {
          // No service account: a directory may show the groups to the
          // user alone (Active Directory shows nothing to anonymous
          // readers), so they are read bound as the user, once that bind
          // has proved the password. The connection is closed after the
          // login: no other login searches bound as this user.
          proved = check_password(step, loan, name, user.dn, password);
          kept.after_password(proved);
          if (proved.ok()) read_groups_and_account(true);
        } else {
          // On a connection of the login's own the groups are read before
          // the bind, which is its last call. Nobody to bind as, or no
          // password: the bind refuses without traffic, and no group is
          // read for it.
          if (!loan.is_pooled() && !user.dn.empty() && !password.empty())
            read_groups_and_account(false);
          proved = check_password(step, loan, name, user.dn, password);
          kept.after_password(proved);
        }
      }
      walk.attempted(loan, proved, !found.ok(), user.absent);
    }
    result = walk.result();
    user_absent = walk.user_absent();
  }

  bool password_proved = result.ok();
  Login_outcome outcome;
  if (result.ok()) {
    // The password is proved: a pooled login reads the groups now; one on a
    // connection of its own read them before its bind.
    if (!groups_read) read_groups_and_account(false);
    result = groups_read->ok() ? mapped : *groups_read;
    const std::string &account_name = account.empty() ? name : account;
    std::string too_long;
    if (result.ok()) too_long = name_too_long(request, account_name, user.dn);
    if (!too_long.empty()) {
      result = Status::failure(Failed_step::SETTINGS);
      rejection.note(Rejection::OTHER, 0, nullptr, too_long);
    }
    if (result.ok()) {
      outcome.accepted = true;
      outcome.authenticated_as = account_name;
      outcome.external_user = user.dn;
      Statistics::add(account.empty() ? services_.statistics.accepted
                                      : services_.statistics.accepted_mapped);
      logger.log<Log_level::INFO>(15133, name.c_str(), client_host.c_str(),
                                  outcome.external_user.c_str(),
                                  outcome.authenticated_as.c_str());
    }
  }
  record_budget(spending, outcome.accepted, rejection, password);
  if (!outcome.accepted) {
    log_ldap_error(logger, 11798, Log_level::INFO, result.ldap_rc(),
                   loan.connection());
    log_rejected_login(logger, services_.statistics, name, client_host,
                       rejection, settings);
  }
  kept.keep(services_.statistics, began_, user_absent, password_proved,
            loan.connection(), user.dn, groups_read && groups_read->ok(),
            groups.mapped, groups.names);
  loan.release();
  return outcome;
}

}  // namespace dirgate
