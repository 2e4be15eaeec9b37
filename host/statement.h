// The statements the host understands, as the parser produces them.
#ifndef QUARN_HOST_STATEMENT_H
#define QUARN_HOST_STATEMENT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn {

// An expression of a SELECT list.
struct Expression {
  enum Kind { STRING, INTEGER, NULL_VALUE, COLUMN, CALL, CHARSET_OF };
  Kind kind = NULL_VALUE;
  std::string text;              // STRING: the value; COLUMN / CALL: the name
  std::string charset;           // STRING: "utf8mb4" or the introducer's set
  long long integer = 0;         // INTEGER
  std::vector<Expression> args;  // CALL arguments; CHARSET_OF: one
  std::string source;            // the expression as written (column heading)
};

struct Select_item {
  Expression expr;
  std::optional<std::string> alias;
};

struct Select_statement {
  std::vector<Select_item> items;
  enum Source { NONE, CSV_FILE, SEQUENCE } source = NONE;
  std::string csv_path;
  long long sequence_count = 0;
};

struct Install_plugin {
  std::string name, soname;
};
struct Uninstall_plugin {
  std::string name;
};
struct Show_plugins {};
struct Create_function {
  std::string name;
  bool returns_integer = false;
  std::string soname;
};
struct Drop_function {
  std::string name;
};
struct Set_global {
  std::string name;
  enum Kind { STRING, INTEGER, NULL_VALUE } kind = STRING;
  std::string text;  // STRING, and the integer as written
  long long integer = 0;
};
struct Show_variables {
  std::optional<std::string> like;
};
// SHOW [GLOBAL] STATUS: the host keeps no per-session status, so GLOBAL
// changes nothing.
struct Show_status {
  std::optional<std::string> like;
};
struct Show_warnings {};
struct Create_user {
  std::string name, plugin;
  std::optional<std::string> auth_string;
};
struct Drop_user {
  std::string name;
};
struct Login {
  std::string name, password;
  std::string client_host = "localhost";
};
struct Grant_super {
  bool grant = true;
};
// GRANT PROXY ON 'target' TO 'login' / REVOKE PROXY ON 'target' FROM
// 'login': whether logins to `login` may proceed as `target`.
struct Grant_proxy {
  bool grant = true;
  std::string target, login;
};
struct Show_grants {
  std::string name;
};

using Statement =
    std::variant<Install_plugin, Uninstall_plugin, Show_plugins,
                 Create_function, Drop_function, Select_statement, Set_global,
                 Show_variables, Show_status, Show_warnings, Create_user,
                 Drop_user, Login, Grant_super, Grant_proxy, Show_grants>;

}  // namespace quarn

#endif
