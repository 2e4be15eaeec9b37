// What the statements of the default session and the logins of every
// thread share: the plug-ins with their system and status variables, and
// the accounts, under one lock.
#ifndef QUARN_HOST_CATALOG_H
#define QUARN_HOST_CATALOG_H

#include <map>
#include <string>

#include "accounts.h"
#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "plugins.h"
#include "status_variables.h"
#include "system_variables.h"

namespace quarn {

struct Catalog {
  Catalog(std::string plugin_dir,
          const std::map<std::string, std::string> &startup_options,
          const std::map<std::string, std::string> &startup_origins)
      : plugins(std::move(plugin_dir), startup_options, startup_origins,
                variables, status) {}

  // Guards everything below: shared to read (a SELECT, SHOW, the lookup of
  // a login), exclusive to change.
  // Not instrumented: the host's lock counts are the plug-ins' locks. One
  // native lock: INSTALL PLUGIN holds it while the plug-in takes its own.
  mutable Instrumented_rwlock lock{Rwlock_form::SINGLE};
  // Declared before `plugins`, which publishes into them and withdraws from
  // them until its own end.
  System_variables variables GUARDED_BY(lock);
  Status_variables status GUARDED_BY(lock);
  Plugins plugins GUARDED_BY(lock);
  Accounts accounts GUARDED_BY(lock);
};

}  // namespace quarn

#endif
