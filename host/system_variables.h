// The system variables plug-ins declare, published as "<plugin>_<name>".
//
// Values the host stores into a string variable are always copies made with
// the host memory service; the host frees a value it replaces and what a
// variable holds when its plug-in is uninstalled. Names match in any letter
// case. Not thread-safe: the host serialises publication and assignment.
#ifndef QUARN_HOST_SYSTEM_VARIABLES_H
#define QUARN_HOST_SYSTEM_VARIABLES_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "text.h"

struct sys_var_decl;
struct THD;

namespace quarn {

// A value as an administrator gives it.
struct Variable_value {
  enum Kind { STRING, INTEGER, NULL_VALUE } kind = STRING;
  std::string text;       // STRING; for INTEGER the number as written
  long long integer = 0;  // INTEGER
};

class System_variables {
 public:
  System_variables() = default;
  ~System_variables();
  System_variables(const System_variables &) = delete;
  System_variables &operator=(const System_variables &) = delete;

  // Publishes the null-terminated `decls` of `plugin`: stores each default,
  // or the start-up option "<plugin>_<name>" when `options` has it, into the
  // plug-in's variable. All or nothing: false with `error` when a
  // declaration is malformed, a name is taken or a start-up value is
  // invalid.
  bool publish(const std::string &plugin, sys_var_decl **decls,
               const std::map<std::string, std::string> &options,
               std::string &error);
  // Whether a variable of that name (any letter case) is published.
  bool declares(const std::string &name) const {
    return variables_.count(lower(name)) != 0;
  }
  // Removes the variables of `plugin` and frees the strings they hold.
  void withdraw(const std::string &plugin);

  // SET GLOBAL: conversion and range check, then the variable's check and
  // update callbacks (run with `thd` as the session).
  bool assign(const std::string &name, const Variable_value &value, THD *thd,
              std::string &error);

  // Rows of (name, value) sorted by name; `like` filters with % and _.
  std::vector<std::vector<Cell>> show(
      const std::optional<std::string> &like) const;

 private:
  struct Variable {
    std::string name;  // "<plugin>_<name>" as declared
    std::string plugin;
    sys_var_decl *decl;
  };
  static void release_string(Variable &v);
  std::map<std::string, Variable> variables_;  // key: lower-case name
};

// SQL LIKE with % and _ (backslash escapes them), in any letter case.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace quarn

#endif
