/* Samba_dc: a real Active Directory domain controller (Samba) for tests.
 *
 * What it starts. start() provisions a fictitious domain with samba-tool
 * (realm QUARN.TEST, NetBIOS domain QUARN, host dc1, server role dc, no DNS
 * service), loads the accounts below straight into its database, makes a
 * server certificate for the DC's address signed by a CA made with openssl,
 * and starts /usr/sbin/samba in the foreground as a child process of its own
 * process group, with a configuration file of its own (never the system's
 * smb.conf) that runs only the ldap, cldap and kdc services on one loopback
 * address. It waits with a bounded loop of real binds and searches.
 *
 * Cost. Provisioning takes 7 to 9 s here. It is done once per process,
 * into a template folder that every Samba_dc then copies (about 0.1 s), so
 * a test program pays it once however many DCs it starts, and all DCs of a
 * process serve the same domain with the same passwords. Starting samba
 * takes 0.5 to 1.5 s more; stopping it about 1 to 2 s. Share one DC between
 * the tests of a program (SetUpTestSuite or a global environment) where
 * they can.
 *
 * Address and ports. The first of 127.0.0.53, 127.0.0.54, ... 127.0.0.92
 * whose ports are free and that no other Samba_dc, in any process, owns (a
 * lock file under /tmp/samba-dc-addresses), or options.address. The address
 * stays the object's until its end, also across restarts. LDAP on 389
 * (simple binds in the clear allowed, and StartTLS), LDAP over TLS on 636,
 * the global catalog on 3268 (clear, StartTLS) and 3269 (TLS), Kerberos on
 * 88 and 464. The certificate names dc1.quarn.test, quarn.test and the
 * address; ca_file() verifies it, other_ca_file() is an unrelated CA that
 * does not.
 *
 * Data (the same in every Samba_dc of a process; fixed passwords, from
 * password_of()):
 *   CN=svc-dirgate,CN=Users,DC=quarn,DC=test  svc-dirgate, for searches
 *   CN=Alice Archer,CN=Users,...  alice  in dba and in "Night, Shift"
 *   CN=Bob Baker,CN=Users,...     bob    in app-users, itself in staff
 *   CN=Carol Cooper,CN=Users,...  carol  only in the primary group Domain
 *                                        Users: no memberOf values
 *   CN=Dave Dorman,CN=Users,...   dave   disabled (bind: "data 533")
 *   CN=Erin Ender,CN=Users,...    erin   expired in 2020 (bind: "data 701")
 *   groups CN=dba, CN=Night\, Shift, CN=app-users, CN=staff under CN=Users
 * Every account has the user principal name <sAMAccountName>@quarn.test. A
 * wrong password gives "data 52e", and so do an unknown user and a DN with
 * an empty password. Anonymous searches are refused ("Operations error").
 * The domain has no lockout threshold, so wrong passwords never lock an
 * account. The Administrator's password is random per process.
 *
 * Referrals. A subtree search at the domain root returns the continuation
 * reference ldap://quarn.test/CN=Configuration,DC=quarn,DC=test. The name
 * quarn.test is in no hosts file, and looking it up asks the machine's DNS
 * resolver, which is not on loopback: tests must not chase it. A search
 * based at users_dn(), or the global catalog (3268, empty base), returns
 * no referrals.
 *
 * Ownership. The object owns the samba process it started and its process
 * group: stop() ends them (SIGTERM, a bounded wait, then SIGKILL); the
 * destructor stops them and removes the folder (a temporary one; a given
 * options.folder stays), also when a test failed.
 * samba also gets SIGKILL when the thread that started it ends, so an
 * aborted test leaves no DC behind (options.die_with_parent). The template
 * folder is removed when the process exits normally; a DC's folder is a
 * full copy that needs nothing from it. detach() gives the running DC up:
 * it outlives the object, and the process when die_with_parent is false.
 *
 * The address lock is held by the object and, through an inherited
 * descriptor, by every samba process of the DC: the address stays claimed
 * while either lives, so a detached DC keeps it until it is stopped.
 *
 * Needs root (ports below 1024 and samba's own checks) and the packages of
 * scripts/install-deps.sh; missing_dependency() says what is missing.
 * Not thread-safe: one thread drives one Samba_dc.
 */
#ifndef TESTS_SUPPORT_SAMBA_DC_H
#define TESTS_SUPPORT_SAMBA_DC_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_server.h"

struct Samba_dc_options {
  /* Names the log file: <log_dir>/<name>.samba.log. */
  std::string name = "samba-dc";
  /* Where the log goes; empty: "test-logs" under the working folder. */
  std::string log_dir;
  /* The loopback address to listen on; empty: the first free candidate. */
  std::string address;
  /* The folder to build the DC in; empty: a new temporary folder. A given
   * folder is created when missing, must be empty otherwise, and is not
   * removed at the end. */
  std::string folder;
  /* samba gets SIGKILL when the thread that started it ends. */
  bool die_with_parent = true;
};

/* An account of the test domain. */
struct Samba_dc_account {
  const char *sam_account_name;
  const char *cn;
  const char *password;
};

class Samba_dc : public test_support::Test_server {
 public:
  explicit Samba_dc(Samba_dc_options options = {});
  ~Samba_dc();

  /* Empty when a DC can be started here; otherwise why not (for
   * GTEST_SKIP): a missing program or provisioning file, or not root. */
  static std::string missing_dependency();

  /* First call: copies (or first provisions) the domain, starts samba and
   * waits for it. Later calls (after stop or kill_hard): starts samba again
   * on the same address with the data as it was. Returns false with error()
   * on failure. */
  bool start();
  /* stop(), kill_hard(), freeze() and thaw() act on samba's whole process
   * group (test_server.h): a frozen DC keeps its sockets (TCP connections
   * are still accepted by the kernel) but answers nothing. */
  /* detach() gives the DC up (test_server.h): samba keeps running and
   * keeps its address. For a DC that should outlive the process, start it
   * with die_with_parent false. */

  /* How long this object's first start spent provisioning (zero when it
   * copied the process's template) and starting samba until it answered. */
  std::chrono::milliseconds provision_time() const { return provision_time_; }
  std::chrono::milliseconds start_time() const { return start_time_; }

  const std::string &address() const { return address_; }
  std::string url() const;           /* ldap://address:389 */
  std::string ldaps_url() const;     /* ldaps://address:636 */
  std::string gc_url() const;        /* ldap://address:3268 */
  std::string gc_ldaps_url() const;  /* ldaps://address:3269 */
  std::string ca_file() const;       /* CA of the DC's certificate */
  std::string other_ca_file() const; /* an unrelated CA */

  static std::string realm() { return "QUARN.TEST"; }
  static std::string netbios_domain() { return "QUARN"; }
  static std::string upn_suffix() { return "quarn.test"; }
  static std::string base_dn() { return "DC=quarn,DC=test"; }
  static std::string users_dn() { return "CN=Users,DC=quarn,DC=test"; }
  static std::string admin_dn();
  const std::string &admin_password() const;

  /* The accounts listed above, the service account first. */
  static const std::vector<Samba_dc_account> &accounts();
  static std::string service_account() { return "svc-dirgate"; }
  static std::string service_dn() { return dn_of(service_account()); }
  static std::string service_password() {
    return password_of(service_account());
  }
  /* By sAMAccountName; an unknown name is a broken test (assertion). */
  static std::string dn_of(const std::string &sam_account_name);
  static std::string password_of(const std::string &sam_account_name);
  static std::string upn_of(const std::string &sam_account_name) {
    return sam_account_name + "@" + upn_suffix();
  }
  /* CN=<cn>,CN=Users,DC=quarn,DC=test with the cn escaped as a DN value
   * ("Night, Shift" gives CN=Night\, Shift,...). */
  static std::string group_dn(const std::string &cn);

 private:
  bool prepare_folder();
  bool choose_address(int *next);
  void release_address();
  bool make_server_certificate();
  bool write_configuration();
  bool spawn();
  bool wait_ready();

  Samba_dc_options options_;
  std::string address_;
  int address_lock_ = -1; /* held while this object owns address_ */
  bool prepared_ = false;
  std::chrono::milliseconds provision_time_{0};
  std::chrono::milliseconds start_time_{0};
};

#endif
