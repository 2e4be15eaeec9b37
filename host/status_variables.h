// The status variables plug-ins declare (host/status.h), shown by SHOW
// [GLOBAL] STATUS under their names as declared.
//
// Publication keeps the declarations; every SHOW STATUS reads the values
// anew. Names match in any letter case and are unique across the installed
// plug-ins. Not thread-safe: the host serialises publication, withdrawal and
// reading (see catalog.h).
#ifndef QUARN_HOST_STATUS_VARIABLES_H
#define QUARN_HOST_STATUS_VARIABLES_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

struct status_var_decl;
struct THD;

namespace quarn {

class Status_variables {
 public:
  // Publishes the `decls` of `plugin` (ended by a null name; null: none).
  // All or nothing: false with `error` when a name is taken, a declaration
  // has an unknown type or no value where its type needs one, or the array
  // has no end within 1024 entries.
  bool publish(const std::string &plugin, status_var_decl *decls,
               std::string &error);
  // Removes the variables of `plugin`.
  void withdraw(const std::string &plugin);

  // Rows of (name, value) sorted by name in any letter case, `like`
  // filtering as SHOW VARIABLES does. Functions run with `thd` as the
  // session; one that fails gives a NULL value.
  std::vector<std::vector<Cell>> show(const std::optional<std::string> &like,
                                      THD *thd) const;

 private:
  struct Variable {
    std::string plugin;
    const status_var_decl *decl;  // in the plug-in's library, while installed
  };
  std::map<std::string, Variable> variables_;  // key: lower-case name
};

}  // namespace quarn

#endif
