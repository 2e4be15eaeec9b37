/* Login_host: dirgate.so installed in the stand-in host, driven as an
 * administrator and a client would: start-up options, SET GLOBAL, accounts
 * with an authentication string, logins, and the error log.
 *
 * One Login_host (one quarn::Host) may live per process at a time. start()
 * builds a new host with the start-up options given so far and installs the
 * plug-in; stop() (and the destructor) uninstall it and destroy the host.
 * login() may run on many threads at once; everything else runs on one
 * thread (the host's default session is not shared).
 */
#ifndef DIRGATE_TESTS_LOGIN_LOGIN_HOST_H
#define DIRGATE_TESTS_LOGIN_LOGIN_HOST_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

/* A text as a single-quoted statement literal. */
std::string sql_text(const std::string &text);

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
   * then logs in with `password`. */
  quarn::Login_result login(const std::string &user,
                            const std::string &password,
                            const std::string &auth_string);
  /* A login to an existing account; thread-safe. */
  quarn::Login_result login(const std::string &user,
                            const std::string &password);
  /* Creates the account once (for threads that then call login(user, pw)). */
  bool create_account(const std::string &user, const std::string &auth_string);

  std::vector<quarn::Log_entry> log() const { return host_->error_log(); }
  /* Entries with message number `code` since the last clear. */
  int count(int code) const;
  /* Texts of the entries with `code`. */
  std::vector<std::string> texts(int code) const;
  void clear_log() { host_->clear_error_log(); }

  quarn::Host &host() { return *host_; }

 private:
  std::map<std::string, std::string> startup_;
  std::unique_ptr<quarn::Host> host_;
};

#endif
