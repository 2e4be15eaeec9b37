// A real slapd for the login tests and an in-process driver of the plug-in's
// exported declaration (variables, start and stop, logins, the error log's
// message numbers, the pool).
#ifndef DIRGATE_TESTS_LOGIN_FIXTURE_H
#define DIRGATE_TESTS_LOGIN_FIXTURE_H

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

/* slapd on a free loopback port, with the examples' people and groups. */
class Local_directory {
 public:
  /* Empty when it runs; otherwise why it could not (tests then skip). */
  std::string start_error;
  std::string base_dn = "dc=example,dc=com";
  std::string root_dn = "cn=admin,dc=example,dc=com";
  std::string root_password = "admin-pw";
  int port = 0;

  Local_directory();
  ~Local_directory();
  Local_directory(const Local_directory &) = delete;
  Local_directory &operator=(const Local_directory &) = delete;

  bool start();  // (again) on the same port and data; true on success
  void stop();   // SIGTERM to the PID it started, then wait
  void freeze(); // SIGSTOP
  void thaw();   // SIGCONT
  bool running() const { return pid_ > 0; }

 private:
  bool wait_ready();
  std::string folder_;
  pid_t pid_ = -1;
};

struct Login_outcome {
  bool accepted = false;
  std::string authenticated_as;
  std::string external_user;
  int password_used = 0;
};

/* Drives the plug-in through its declaration record as a host would. */
class Plugin_harness {
 public:
  Plugin_harness();
  ~Plugin_harness();

  /* Start-up options (variable name without prefix -> value) take effect at
   * the next start(). */
  void set_startup_option(const std::string &name, const std::string &value);
  /* Runs the plug-in's init; true when it succeeded. */
  bool start();
  void stop();
  bool started() const { return started_; }

  /* SET GLOBAL: false when the check callback refused the value. */
  bool assign(const std::string &name, const std::string &value);
  std::string read_variable(const std::string &name);

  Login_outcome login(const std::string &user, const std::string &password,
                      const std::string &auth_string);

  /* Message numbers written since the last clear. */
  std::vector<int> codes();
  int count(int code);
  void clear_log();

  /* Pool facts; -1 when there is no pool. */
  long long live_count();
  long long idle_count();
  int pool_state();
  /* Pool mutexes held right now, and registrations under "ldap". */
  static int mutexes_held();
  static int mutex_registrations();

 private:
  bool started_ = false;
};

#endif
