// The accounts of the host and the logins to them.
//
// An account is bound to an installed authentication plug-in, which may turn
// the authentication string given at CREATE USER into the one kept. A login
// hands the plug-in the client's clear password in one packet and reports
// what it decided. Accounts are matched by name only.
#ifndef QUARN_HOST_ACCOUNTS_H
#define QUARN_HOST_ACCOUNTS_H

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "host.h"

namespace quarn {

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
  // with `error` when the name holds a zero byte or is taken, `plugin` is
  // not an installed authentication plug-in, or the plug-in refuses.
  bool create(const std::string &name, const std::string &plugin,
              const std::optional<std::string> &auth_string,
              const Plugins &plugins, std::string &error);
  // DROP USER. False with `error` when there is no such account.
  bool drop(const std::string &name, std::string &error);
  // The account of that name, or null.
  const Account *find(const std::string &name) const;
  void clear() { accounts_.clear(); }

 private:
  std::map<std::string, Account> accounts_;  // by name as given
};

// One login to `user` with a clear password, on the calling thread, with a
// session of its own. Holds `catalog_lock` (the lock that guards `accounts`
// and `plugins`) shared only while it finds the account and its plug-in;
// the plug-in runs without it, and cannot be uninstalled meanwhile.
// Thread-safe. A user or client host holding a zero byte is rejected before
// any plug-in sees it, with a warning in the error log; `refusal` (when
// given) then receives why, and stays empty for logins a plug-in decided.
Login_result log_in(const Accounts &accounts, const Plugins &plugins,
                    std::shared_mutex &catalog_lock, const std::string &user,
                    const std::string &password, const std::string &client_host,
                    std::string *refusal = nullptr);

}  // namespace quarn

#endif
