/* Test_directory: a real OpenLDAP slapd for tests, demos and benchmarks.
 *
 * start() makes a private folder (slapd.conf, a small schema with an
 * AD-style `group` class, an mdb database, a CA and a server certificate made
 * with openssl, a second unrelated CA), starts /usr/sbin/slapd on free
 * loopback ports below 32736 (plain LDAP with StartTLS, and LDAP over TLS
 * on a second port), waits for it with a bounded loop of real searches and
 * loads the data: the LDIF files of the options (default: directory.ldif beside
 * this header) and the generated users. The memberof overlay gives every user a
 * `memberOf` value per AD-style group that lists it.
 *
 * The object owns the slapd process it started: stop() ends it by its PID;
 * the destructor stops it and removes the folder, also when a test failed.
 * By default slapd also dies with the thread that started it (so an aborted
 * test leaves nothing behind); the command test-directory turns that off.
 *
 * Not thread-safe: one thread drives one Test_directory.
 */
#ifndef TESTS_SUPPORT_TEST_DIRECTORY_H
#define TESTS_SUPPORT_TEST_DIRECTORY_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_server.h"

struct Test_directory_options {
  /* Names the log file: <log_dir>/<name>.slapd.log. */
  std::string name = "directory";
  /* Where the log goes; empty: "test-logs" under the working folder. */
  std::string log_dir;
  /* The folder to build in; empty: a new temporary folder. A given folder is
   * created when missing and is not removed at the end. */
  std::string folder;
  /* Load the default data (directory.ldif). */
  bool default_data = true;
  /* Further LDIF files, loaded after the default data. */
  std::vector<std::string> ldif_files;
  /* Generated users user0001..userNNNN (ou=People), each a member of the
   * AD-style group cn=generated and the posixGroup cn=generated_posix. */
  int generated_users = 0;
  /* An extra LDAP-over-TLS listener, e.g. "127.0.0.2" and 636. */
  std::string extra_ldaps_address;
  int extra_ldaps_port = 0;
  /* When the process runs as root: the account slapd switches to (-u/-g);
   * empty keeps root. Ignored for an ordinary user, who runs slapd as
   * itself. */
  std::string run_as_user;
  /* Every operation but a bind needs an authenticated identity ("require
   * authc"): an anonymous search is refused, as a domain controller refuses
   * one. */
  bool require_authentication = false;
  /* Further access rules ("access to ... by ..." lines of slapd.conf),
   * checked before the default ones, which let everyone read every entry
   * and let only its owner read a password. */
  std::vector<std::string> access_rules;
  /* Further host names the server certificate carries, beside localhost
   * and the loopback addresses. */
  std::vector<std::string> certificate_names;
  /* slapd's debug level (-d); slapd always stays in the foreground. */
  std::string debug_level = "256";
  /* slapd gets SIGKILL when the thread that started it ends. */
  bool die_with_parent = true;
};

class Test_directory : public test_support::Test_server {
 public:
  explicit Test_directory(Test_directory_options options = {});
  ~Test_directory();

  /* Empty when slapd, its modules, openssl and ldapadd are all there;
   * otherwise why a directory cannot be started (for GTEST_SKIP). */
  static std::string missing_dependency();
  /* Why the extra listener cannot be used here (e.g. a low port as an
   * ordinary user), or empty. Checked by binding the address ourselves. */
  static std::string cannot_listen(const std::string &address, int port);

  /* First call: builds the folder, starts slapd and loads the data. Later
   * calls (after stop or kill_hard): starts slapd again on the same ports
   * with the same data. Returns false with error() on failure. */
  bool start();
  /* stop(), kill_hard(), freeze() and thaw() act on the slapd process,
   * and detach() gives it up (test_server.h): the command test-directory
   * stops a detached one later by its recorded PID. */

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string url() const;           /* ldap://127.0.0.1:port */
  std::string ldaps_url() const;     /* ldaps://127.0.0.1:tls_port */
  std::string extra_url() const;     /* ldaps://address:port, or empty */
  std::string ca_file() const;       /* CA that signed the server certificate */
  std::string other_ca_file() const; /* an unrelated CA */
  std::string root_password_file() const; /* root password, no line end */

  static std::string base_dn() { return "dc=quarn,dc=test"; }
  static std::string root_dn() { return "cn=admin,dc=quarn,dc=test"; }
  const std::string &root_password() const { return root_password_; }

  /* The generated users: uid and password of user i (1-based). */
  static std::string generated_uid(int i);
  static std::string generated_password(int i);
  static std::string generated_dn(int i);

 private:
  bool prepare_folder();
  bool write_configuration();
  bool make_certificates();
  bool spawn();
  bool wait_ready();
  bool load_data();
  bool run_ldapadd(const std::string &file);

  Test_directory_options options_;
  bool prepared_ = false;
  std::string root_password_;
  int port_ = 0;
  int tls_port_ = 0;
  /* Locks that keep the two ports claimed against other test directories
   * (in any process) for this object's life, also while slapd is down. */
  int port_claim_ = -1;
  int tls_port_claim_ = -1;
};

#endif
