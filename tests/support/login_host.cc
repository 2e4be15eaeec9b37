/*
 * Drives a quarn::Host through SQL statements: it installs the plug-in, creates accounts that
 * authenticate through it, and logs in as them. Login_host keeps the current host in host_, which
 * start() replaces and the other methods work on. The login that takes an auth_string first
 * recreates the account with its proxy grants, while the shorter one uses the account as it
 * stands. Two methods filter the host's error log by code, so a test can check what was reported.
 */
#include "login_host.h"

#include <cctype>

#include "test_directory.h"

// Doubles quotes and backslashes, so that neither ends nor alters the literal: O'Neil becomes
// 'O''Neil'.
std::string sql_text(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out + "'";
}

namespace {

// Decides what assign() leaves unquoted: 389 and ON go in bare, while -1, lower-case on and the
// empty string become quoted literals.
bool is_plain_value(const std::string &value) {
  if (value == "ON" || value == "OFF") return true;
  if (value.empty()) return false;
  for (char c : value)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// The options are filled in before the host is constructed from them, with server_host becoming
// dirgate_server_host. The host is returned even when the installation fails; only *installed
// tells, and a caller that does not need it may pass null.
std::unique_ptr<quarn::Host> start_host_with_dirgate(
    const Dirgate_options &options, bool *installed) {
  quarn::Host_options host_options;
  for (const auto &[name, value] : options)
    host_options.startup_options["dirgate_" + name] = value;
  auto host = std::make_unique<quarn::Host>(host_options);
  auto results = host->execute("INSTALL PLUGIN dirgate SONAME 'dirgate.so'");
  if (installed != nullptr) *installed = results.size() == 1 && results[0].ok;
  return host;
}

// The closing nullptr ends the loop in grant_role_accounts(), so new names go before it.
const char *const ROLE_ACCOUNTS[] = {
    // Groups of the test data and of the Active Directory data.
    "admins", "developers", "staff", "dba", "dev", "ns", "Night, Shift",
    // Accounts the suites' mapping lists name.
    "admin", "admin_acct", "developer", "operator", "ops", "rd", "remote",
    "six", "stars", "team1", nullptr};

// Gathers the statements for all roles and runs them in one call; a single failed statement makes
// the result false.
bool grant_role_accounts(quarn::Host &host, const std::string &account) {
  std::string statements;
  for (int i = 0; ROLE_ACCOUNTS[i] != nullptr; ++i) {
    const std::string role = ROLE_ACCOUNTS[i];
    // An account that is itself in the list, such as "admin", needs no proxy grant on itself.
    if (role == account) continue;
    // Serves as an existence test: an error here is taken to mean that the role must be created
    // first.
    auto exists = host.execute("SHOW GRANTS FOR " + sql_text(role));
    if (!exists.at(0).ok)
      statements +=
          "CREATE USER " + sql_text(role) + " IDENTIFIED WITH dirgate;";
    statements +=
        "GRANT PROXY ON " + sql_text(role) + " TO " + sql_text(account) + ";";
  }
  for (const quarn::Statement_result &r : host.execute(statements))
    if (!r.ok) return false;
  return true;
}

// Numbers run from 1 to `users`, so 0 creates just the two shared accounts. Each uid goes into the
// SQL unquoted and must therefore be a plain identifier.
void create_generated_accounts(quarn::Host &host, int users) {
  std::string accounts =
      "CREATE USER generated IDENTIFIED WITH dirgate;"
      "CREATE USER generated_posix IDENTIFIED WITH dirgate;";
  for (int i = 1; i <= users; ++i) {
    const std::string uid = Test_directory::generated_uid(i);
    accounts += "CREATE USER " + uid + " IDENTIFIED WITH dirgate;";
    accounts += "GRANT PROXY ON generated TO " + uid + ";";
    accounts += "GRANT PROXY ON generated_posix TO " + uid + ";";
  }
  host.query(accounts);
}

bool Login_host::start() {
  // Destroys the old host before the new one is built; the assignment alone would have both alive
  // at once.
  host_.reset();
  bool installed = false;
  host_ = start_host_with_dirgate(startup_, &installed);
  return installed;
}

bool Login_host::uninstall() {
  auto results = host_->execute("UNINSTALL PLUGIN dirgate");
  return results.size() == 1 && results[0].ok;
}

bool Login_host::assign(const std::string &name, const std::string &value) {
  std::string literal = is_plain_value(value) ? value : sql_text(value);
  auto results = host_->execute("SET GLOBAL dirgate_" + name + " = " + literal);
  return results.size() == 1 && results[0].ok;
}

std::string Login_host::variable(const std::string &name) {
  quarn::Result_set rows =
      host_->query("SHOW VARIABLES LIKE " + sql_text("dirgate_" + name));
  // An unknown name, a NULL value and a pattern that matches several rows all give "", the same as
  // an empty value. In LIKE an underscore matches any one character.
  if (rows.rows.size() != 1 || rows.rows[0].size() < 2 || !rows.rows[0][1])
    return "";
  return *rows.rows[0][1];
}

bool Login_host::create_account(const std::string &user,
                                const std::string &auth_string) {
  // The result is ignored on purpose; dropping the user first gives each call a fresh account with
  // the new auth_string.
  host_->execute("DROP USER " + sql_text(user));  // absent the first time
  auto results =
      host_->execute("CREATE USER " + sql_text(user) +
                     " IDENTIFIED WITH dirgate AS " + sql_text(auth_string));
  return results.size() == 1 && results[0].ok &&
         grant_role_accounts(*host_, user);
}

quarn::Login_result Login_host::login(const std::string &user,
                                      const std::string &password,
                                      const std::string &auth_string) {
  // When the account cannot be set up, no login is attempted and the caller gets a
  // default-constructed result.
  if (!create_account(user, auth_string)) return {};
  return host_->login(user, password);
}

quarn::Login_result Login_host::login(const std::string &user,
                                      const std::string &password) {
  return host_->login(user, password);
}

int Login_host::count(int code) const {
  int n = 0;
  for (const quarn::Log_entry &entry : host_->error_log())
    if (entry.code == code) ++n;
  return n;
}

// Keeps the order of the log and any repeated texts, so its size equals count() for the same log.
std::vector<std::string> Login_host::texts(int code) const {
  std::vector<std::string> out;
  for (const quarn::Log_entry &entry : host_->error_log())
    if (entry.code == code) out.push_back(entry.text);
  return out;
}
