// The accounts of the host and the logins to them.
//
// An account is bound to an installed authentication plug-in, which may turn
// the authentication string given at CREATE USER into the one kept. A login
// hands the plug-in the client's clear password in one packet and reports
// what it decided. Accounts are matched by name only.
//
// A plug-in may let a login proceed as another account (the authenticated-as
// name). The host accepts that only when the other account exists and the
// login's account holds a proxy grant on it (GRANT PROXY ON 'target' TO
// 'login'); otherwise the login is rejected, and a warning in the error log
// names both accounts.
#ifndef QUARN_HOST_ACCOUNTS_H
#define QUARN_HOST_ACCOUNTS_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host.h"

namespace quarn {

struct Catalog;
class Plugins;

struct Account {
  std::string name;
  std::string plugin;  // lower-case plug-in name
  std::string auth_string;
};

// Not thread-safe: the caller holds the host's catalog lock, shared to read
// and exclusive to change (see catalog.h).
class Accounts {
 public:
  // CREATE USER `name` IDENTIFIED WITH `plugin` [AS `auth_string`]: the
  // plug-in's generate and validate callbacks decide the string kept. False
  // with `error` when the name holds a zero byte, is longer than the
  // authenticated-as field of a login (96 bytes; it would reach the plug-in
  // cut, as another name) or is taken, `plugin` is
  // not an installed authentication plug-in, or the plug-in refuses.
  bool create(const std::string &name, const std::string &plugin,
              const std::optional<std::string> &auth_string,
              const Plugins &plugins, std::string &error);
  // DROP USER. False with `error` when there is no such account. The proxy
  // grants it holds and those on it go with it, so that an account created
  // later under the name inherits none.
  bool drop(const std::string &name, std::string &error);
  // The account of that name, or null.
  const Account *find(const std::string &name) const;
  void clear() {
    accounts_.clear();
    proxy_grants_.clear();
  }

  // GRANT PROXY ON `target` TO `login`: logins to `login` may proceed as
  // `target`. False with `error` when `login` is no account or a name holds
  // a zero byte; granting again changes nothing. `target` need not exist
  // yet: a login proceeds as it only once it does.
  bool grant_proxy(const std::string &target, const std::string &login,
                   std::string &error);
  // REVOKE PROXY ON `target` FROM `login`. False with `error` when `login`
  // holds no such grant.
  bool revoke_proxy(const std::string &target, const std::string &login,
                    std::string &error);
  // Whether `login` holds a proxy grant on `target`.
  bool may_proxy(const std::string &login, const std::string &target) const;
  // SHOW GRANTS FOR `login`: one statement per grant, in name order. False
  // with `error` when there is no such account.
  bool grants_of(const std::string &login, std::vector<std::string> &grants,
                 std::string &error) const;

 private:
  std::map<std::string, Account> accounts_;  // by name as given
  // login account -> the accounts it may proceed as.
  std::map<std::string, std::set<std::string>> proxy_grants_;
};

// One login to `user` with a clear password, on the calling thread, with a
// session of its own. Holds the catalog's lock (catalog.h) shared only
// while it finds the account and its plug-in; the plug-in runs without it,
// and cannot be uninstalled meanwhile. The caller holds no catalog lock.
// Thread-safe. A user or client host holding a zero byte is rejected before
// any plug-in sees it, with a warning in the error log; `refusal` (when
// given) then receives why, and stays empty for logins a plug-in or the
// proxy rule decided (see above), which are rejections.
Login_result log_in(const Catalog &catalog, const std::string &user,
                    const std::string &password, const std::string &client_host,
                    std::string *refusal = nullptr);

}  // namespace quarn

#endif
