// What the statements of the default session and the logins of every
// thread share: the plug-ins with their variables, and the accounts, under
// one lock.
#ifndef QUARN_HOST_CATALOG_H
#define QUARN_HOST_CATALOG_H

#include <map>
#include <shared_mutex>
#include <string>

#include "accounts.h"
#include "plugins.h"
#include "system_variables.h"

namespace quarn {

struct Catalog {
  Catalog(std::string plugin_dir,
          std::map<std::string, std::string> startup_options)
      : plugins(std::move(plugin_dir), std::move(startup_options), variables) {}

  // Guards everything below: shared to read (a SELECT, SHOW, the lookup of
  // a login), exclusive to change.
  mutable std::shared_mutex lock;
  // Declared before `plugins`, which publishes into it and withdraws from it
  // until its own end.
  System_variables variables;
  Plugins plugins;
  Accounts accounts;
};

}  // namespace quarn

#endif
