/* Login_host: dirgate.so installed in the stand-in host, driven as an
 * administrator and a client would: start-up options, SET GLOBAL, accounts
 * with an authentication string, logins, and the error log. The login and
 * directory-fault suites share it (with Directory_suite, which points it at
 * the test directory); a suite that drives quarn::Host itself starts one
 * with start_host_with_dirgate.
 *
 * One Login_host (one quarn::Host) may live per process at a time. start()
 * builds a new host with the start-up options given so far and installs the
 * plug-in; stop() (and the destructor) uninstall it and destroy the host.
 * login() may run on many threads at once; everything else runs on one
 * thread (the host's default session is not shared).
 */
#ifndef TESTS_SUPPORT_LOGIN_HOST_H
#define TESTS_SUPPORT_LOGIN_HOST_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

/* dirgate's start-up options: variable names without the "dirgate_"
 * prefix, and their values. */
using Dirgate_options = std::map<std::string, std::string>;

/* A text as a single-quoted statement literal. */
std::string sql_text(const std::string &text);

/* A new stand-in host started with `options`, then INSTALL PLUGIN dirgate;
 * *installed (when not null) says whether the installation succeeded. */
std::unique_ptr<quarn::Host> start_host_with_dirgate(
    const Dirgate_options &options, bool *installed = nullptr);

/* Creates an account bound to dirgate (no authentication string) for each
 * of the test directory's generated users 1 to `users`, and the accounts
 * their logins proceed as (named like their groups, generated and
 * generated_posix) with a proxy grant on each to every user. */
void create_generated_accounts(quarn::Host &host, int users);

/* The accounts that logins of the suites proceed as: the groups of the test
 * data (a login without a mapping list proceeds as its first group) and the
 * accounts the suites' mapping lists name. The host lets a login proceed as
 * another account only when that account exists and the login's account
 * holds a proxy grant on it, as a database server does. */
extern const char *const ROLE_ACCOUNTS[];

/* Creates each role account that does not exist yet (bound to dirgate) and
 * grants `account` the proxy right on each. False when a statement fails. */
bool grant_role_accounts(quarn::Host &host, const std::string &account);

class Login_host {
 public:
  Login_host() = default;
  ~Login_host() { stop(); }
  Login_host(const Login_host &) = delete;
  Login_host &operator=(const Login_host &) = delete;

  /* A start-up option, variable name without the "dirgate_" prefix; takes
   * effect at the next start(). */
  void set_startup_option(const std::string &name, const std::string &value) {
    startup_[name] = value;
  }
  void set_startup_options(const Dirgate_options &options) {
    for (const auto &[name, value] : options) startup_[name] = value;
  }
  /* A new host with the start-up options, then INSTALL PLUGIN; true when the
   * installation (the plug-in's start) succeeded. */
  bool start();
  /* Destroys the host, which uninstalls the plug-in. */
  void stop() { host_.reset(); }
  /* UNINSTALL PLUGIN; true when it succeeded. The host stays. */
  bool uninstall();

  /* SET GLOBAL dirgate_<name>: numbers, ON and OFF as they are, other values
   * as text. False when the host (or the plug-in's check) refused it. */
  bool assign(const std::string &name, const std::string &value);
  /* The variable's value as SHOW VARIABLES gives it. */
  std::string variable(const std::string &name);

  /* (Re)creates the account `user` bound to dirgate with `auth_string`,
   * with a proxy grant on each of ROLE_ACCOUNTS, then logs in with
   * `password`. */
  quarn::Login_result login(const std::string &user,
                            const std::string &password,
                            const std::string &auth_string);
  /* A login to an existing account; thread-safe. */
  quarn::Login_result login(const std::string &user,
                            const std::string &password);
  /* Creates the account once (for threads that then call login(user, pw)),
   * with its proxy grants as above. */
  bool create_account(const std::string &user, const std::string &auth_string);

  std::vector<quarn::Log_entry> log() const { return host_->error_log(); }
  /* Entries with message number `code` since the last clear. */
  int count(int code) const;
  /* Texts of the entries with `code`. */
  std::vector<std::string> texts(int code) const;
  void clear_log() { host_->clear_error_log(); }

  quarn::Host &host() { return *host_; }

 private:
  Dirgate_options startup_;
  std::unique_ptr<quarn::Host> host_;
};

#endif
