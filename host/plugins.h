// The installed plug-ins and the loadable functions of the host, and the
// libraries they come from.
//
// INSTALL PLUGIN opens the library (once per file, shared with functions
// from the same file), finds the declaration, publishes its variables and
// runs its init; UNINSTALL PLUGIN runs its deinit and withdraws the
// variables. Not thread-safe: the caller holds the host's catalog lock,
// shared to read and exclusive to change (see catalog.h).
#ifndef QUARN_HOST_PLUGINS_H
#define QUARN_HOST_PLUGINS_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "loadable_function.h"
#include "plugin_library.h"

struct st_plugin;

namespace quarn {

class Status_variables;
class System_variables;

struct Installed_plugin {
  std::string name;  // as declared
  std::shared_ptr<Plugin_library> library;
  st_plugin *decl = nullptr;   // inside `library`, which outlives it here
  std::atomic<int> logins{0};  // logins running in its authenticate_user
};

class Plugins {
 public:
  // `plugin_dir`: where a bare library file name is looked up.
  // `startup_options`: "<plugin>_<var>" (or "loose_<plugin>_<var>") ->
  // value, given to each install; `startup_origins`: where each was given.
  // `variables` and `status` receive the system and the status variables
  // of each plug-in installed, and outlive this object.
  Plugins(std::string plugin_dir,
          const std::map<std::string, std::string> &startup_options,
          const std::map<std::string, std::string> &startup_origins,
          System_variables &variables, Status_variables &status);
  // Uninstalls what is still installed (see clear).
  ~Plugins();
  Plugins(const Plugins &) = delete;
  Plugins &operator=(const Plugins &) = delete;

  // INSTALL PLUGIN `name` SONAME `soname`. False with `error` when the
  // library cannot be used, declares no such plug-in, the plug-in is
  // installed already or refused (descriptor, variables, a start-up option
  // of its own that it does not declare, init); then nothing of it stays
  // published. A "loose_" option it does not declare is a warning in the
  // error log.
  bool install(const std::string &name, const std::string &soname,
               std::string &error);
  // UNINSTALL PLUGIN. False with `error` when it is not installed, a login
  // is running in it or its check_uninstall refuses.
  bool uninstall(const std::string &name, std::string &error);
  // Uninstalls every plug-in, the last installed first, and drops every
  // function.
  void clear();

  // See Host::unknown_startup_options.
  std::vector<Unknown_option> unknown_startup_options();

  // The installed plug-in of that name (any letter case), or null.
  std::shared_ptr<Installed_plugin> find(const std::string &name) const;
  // SHOW PLUGINS: Name, Status, Type, Library, Version, in install order.
  std::vector<std::vector<Cell>> show() const;

  // CREATE FUNCTION. False with `error` when the name is taken, the library
  // cannot be opened or lacks the function's exports.
  bool create_function(const std::string &name, bool returns_integer,
                       const std::string &soname, std::string &error);
  // DROP FUNCTION. False with `error` when there is no such function.
  bool drop_function(const std::string &name, std::string &error);
  // The functions, keyed by lower-case name.
  const std::map<std::string, Loadable_function> &functions() const {
    return functions_;
  }

 private:
  std::shared_ptr<Plugin_library> open_library(const std::string &soname,
                                               std::string &error);
  void stop(Installed_plugin &p);

  struct Startup_option {
    std::string given;   // the name as given
    std::string name;    // lower case, without "loose_"
    std::string origin;  // where it was given
    bool loose = false;
    bool settled = false;  // applied to a variable, or reported
  };
  bool check_startup_options(const st_plugin &decl, const st_plugin *decls,
                             std::string &error);

  std::string plugin_dir_;
  std::map<std::string, std::string> startup_options_;  // as given, no loose_
  std::vector<Startup_option> startup_;
  System_variables &variables_;
  Status_variables &status_;
  Library_cache libraries_;
  std::vector<std::shared_ptr<Installed_plugin>> plugins_;  // install order
  std::map<std::string, Loadable_function> functions_;      // lower-case name
};

}  // namespace quarn

#endif
