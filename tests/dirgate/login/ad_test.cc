// dirgate against Active Directory. One table of logins, run under both
// methods against a real Samba domain controller: sAMAccountName and
// user@domain logins, refused accounts, member filters with {UD}, nested
// groups through the in-chain rule, groups read from memberOf, mapping
// lists, StartTLS, ldaps per server entry, the global catalog, referrals at
// the domain root, and a silent server listed before or after the DC. Then
// the error-log lines a DBA reads for each failure against the DC, and the
// same escaped-group, referral, failover and ldaps cases against slapd.
//
// The program runs in network and mount namespaces of its own (when it can
// make them, as root): the network has only a loopback interface, so that
// nothing the program does can leave the machine, and /etc/hosts is a file
// of the program's, which says where the domain's name quarn.test leads
// (and resolv.conf one that names no server but loopback's). A
// search at the DC's domain root is referred to ldap://quarn.test/...: the
// cases that follow that referral name the DC, or nothing, as quarn.test.
// Where the namespaces cannot be made those cases are not run, as their
// look-up would reach the machine's DNS resolver, and the test says so.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "login_host.h"
#include "private_network.h"
#include "private_network_main.h"
#include "process_tools.h"
#include "samba_dc.h"
#include "silent_server.h"
#include "test_directory.h"
#include "test_dns.h"

namespace {

Private_network g_network;

/* The directories, each started on first use and shared by the tests of
 * the program; the environment ends them. */
struct Directories {
  std::unique_ptr<Samba_dc> dc;
  std::string dc_skip, dc_error;
  bool dc_tried = false;
  std::unique_ptr<Test_directory> slapd;
  std::string slapd_skip, slapd_error;
  bool slapd_tried = false;
};
Directories g_directories;

class End_directories : public ::testing::Environment {
 public:
  void TearDown() override {
    g_directories.dc.reset();
    g_directories.slapd.reset();
  }
};

Samba_dc *shared_dc() {
  Directories &d = g_directories;
  if (!d.dc_tried) {
    d.dc_tried = true;
    d.dc_skip = Samba_dc::missing_dependency();
    if (d.dc_skip.empty()) {
      Samba_dc_options options;
      options.name = "dirgate_login_ad";
      d.dc = std::make_unique<Samba_dc>(options);
      if (!d.dc->start()) d.dc_error = "domain controller: " + d.dc->error();
    }
  }
  return d.dc_skip.empty() && d.dc_error.empty() ? d.dc.get() : nullptr;
}

Test_directory *shared_slapd() {
  Directories &d = g_directories;
  if (!d.slapd_tried) {
    d.slapd_tried = true;
    d.slapd_skip = Test_directory::missing_dependency();
    if (d.slapd_skip.empty()) {
      Test_directory_options options;
      options.name = "dirgate_login_ad_slapd";
      options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif",
                            LOGIN_DATA_DIR "/escaped_groups.ldif",
                            LOGIN_DATA_DIR "/ad_referral.ldif"};
      d.slapd = std::make_unique<Test_directory>(options);
      if (!d.slapd->start())
        d.slapd_error = "test directory: " + d.slapd->error();
    }
  }
  return d.slapd_skip.empty() && d.slapd_error.empty() ? d.slapd.get()
                                                       : nullptr;
}

const char *const MEMBER = "(&(objectClass=group)(member={UD}))";
const char *const IN_CHAIN =
    "(&(objectClass=group)(member:1.2.840.113556.1.4.1941:={UD}))";
const char *const DEFAULT_FILTER =
    "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)(member="
    "{UD})))";
const char *const NIGHT_SHIFT = "#\"Night, Shift\"=ns";
/* The password of no account, sent where a wrong one is meant. */
const char *const WRONG_PASSWORD = "Not-Their-Pass-99";

/* A directory the logins run against: the start-up options every case
 * begins with, the texts that stand for its addresses and files in the
 * cases ("{DC}", "{CA}", ...), its users' passwords and DNs by name, and the
 * secrets that no log line may hold. */
struct Directory {
  std::vector<std::pair<std::string, std::string>> startup;
  std::map<std::string, std::string> names;
  std::function<std::string(const std::string &)> password_of, dn_of;
  std::vector<std::string> secrets;
};

Directory ad_directory(const Samba_dc &dc) {
  Directory d;
  d.startup = {{"server_host", dc.address()},
               {"bind_base_dn", Samba_dc::base_dn()},
               {"bind_root_dn", Samba_dc::service_dn()},
               {"bind_root_pwd", Samba_dc::service_password()},
               {"user_search_attr", "sAMAccountName"},
               {"group_search_attr", "cn"},
               {"group_search_filter", MEMBER}};
  d.names = {{"{DC}", dc.address()},
             {"{CA}", dc.ca_file()},
             {"{OTHER_CA}", dc.other_ca_file()},
             {"{SERVICE_DN}", Samba_dc::service_dn()}};
  d.password_of = [](const std::string &name) {
    return Samba_dc::password_of(name);
  };
  d.dn_of = [](const std::string &name) { return Samba_dc::dn_of(name); };
  for (const Samba_dc_account &account : Samba_dc::accounts())
    d.secrets.push_back(account.password);
  d.secrets.push_back(dc.admin_password());
  d.secrets.push_back(WRONG_PASSWORD);
  return d;
}

Directory slapd_directory(const Test_directory &slapd) {
  Directory d;
  const std::string root = Test_directory::base_dn();
  const std::string server = "127.0.0.1:" + std::to_string(slapd.port());
  d.startup = {{"server_host", server},
               {"bind_base_dn", root},
               {"bind_root_dn", "cn=reader," + root},
               {"bind_root_pwd", "reader-pass"},
               {"group_search_attr", "cn"},
               {"group_search_filter", MEMBER}};
  d.names = {{"{DIR}", server},
             {"{DIR_LDAPS}", slapd.ldaps_url()},
             {"{CA}", slapd.ca_file()}};
  d.password_of = [](const std::string &name) { return name + "-pw"; };
  d.dn_of = [root](const std::string &name) {
    return "uid=" + name + ",ou=People,ou=Logins," + root;
  };
  d.secrets = {"nora-pw", "reader-pass", slapd.root_password(), WRONG_PASSWORD};
  return d;
}

std::string expand(std::string text,
                   const std::map<std::string, std::string> &names) {
  for (const auto &[name, value] : names)
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

enum Password { RIGHT, WRONG, EMPTY };

/* Where the domain's name quarn.test leads while a case runs: a case that
 * follows referrals to it needs the private network. */
enum Domain_name { NOT_LOOKED_UP, NOWHERE, TO_DC };

using Settings = std::vector<std::pair<const char *, const char *>>;

struct Login_case {
  const char *name;
  Settings settings;    // start-up options on top of the directory's
  const char *account;  // login name; the directory user is the part
                        // before an "@"
  const char *auth_string;
  Password password;
  const char *authenticated_as;  // nullptr: the login is rejected
  /* In some line since the start, and in no line of the last login. */
  const char *logged = nullptr;
  const char *not_logged = nullptr;
  Domain_name domain = NOT_LOOKED_UP;
  /* Logs in a second time, with the same expectations. */
  bool twice = false;
};

std::string password_for(const Directory &directory, Password password,
                         const std::string &user) {
  switch (password) {
    case RIGHT:
      return directory.password_of(user);
    case WRONG:
      return WRONG_PASSWORD;
    default:
      return "";
  }
}

/* Lines of the log from entry `from` on that hold `part`. */
int lines_holding(const Login_host &plugin, const std::string &part,
                  std::size_t from = 0) {
  std::vector<quarn::Log_entry> log = plugin.log();
  int n = 0;
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].text.find(part) != std::string::npos) ++n;
  return n;
}

void expect_no_secret(const Login_host &plugin, const Directory &directory) {
  for (const quarn::Log_entry &entry : plugin.log())
    for (const std::string &secret : directory.secrets)
      EXPECT_EQ(entry.text.find(secret), std::string::npos)
          << "a password in: " << entry.text;
}

/* The names a case may use besides the directory's: a silent server and a
 * refused port of its own. */
struct Case_servers {
  Silent_server silent;
  int closed = Silent_server::closed_port();
  std::map<std::string, std::string> names(const Directory &directory) const {
    std::map<std::string, std::string> all = directory.names;
    all["{SILENT}"] = silent.entry();
    all["{CLOSED}"] = "127.0.0.1:" + std::to_string(closed);
    return all;
  }
};

/* Runs every case as its own host, started with the directory's options,
 * the case's own and `method`, at log_status 6; each failure names its
 * case. */
void run_logins(const Directory &directory, const char *method,
                const std::vector<Login_case> &cases) {
  std::vector<std::string> not_run;
  for (const Login_case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.domain != NOT_LOOKED_UP && !g_network.entered()) {
      not_run.push_back(c.name);
      continue;
    }
    Case_servers servers;
    ASSERT_NE(servers.silent.port(), 0);
    ASSERT_NE(servers.closed, 0);
    const std::map<std::string, std::string> names = servers.names(directory);
    if (g_network.entered()) {
      ASSERT_TRUE(g_network.resolve("quarn.test",
                                    c.domain == TO_DC ? names.at("{DC}") : ""));
    }

    Login_host plugin;
    for (const auto &[name, value] : directory.startup)
      plugin.set_startup_option(name, value);
    for (const auto &[name, value] : c.settings)
      plugin.set_startup_option(name, expand(value, names));
    plugin.set_startup_option("auth_method_name", method);
    plugin.set_startup_option("log_status", "6");
    if (!plugin.start()) {
      ADD_FAILURE() << "the plug-in did not start";
      continue;
    }
    const std::string account = c.account;
    const std::string user = account.substr(0, account.find('@'));
    const std::string password = password_for(directory, c.password, user);
    std::size_t last_login = 0;  // its first log entry
    for (int round = 1; round <= (c.twice ? 2 : 1); ++round) {
      SCOPED_TRACE("login " + std::to_string(round));
      last_login = plugin.log().size();
      quarn::Login_result result =
          round == 1 ? plugin.login(account, password, c.auth_string)
                     : plugin.login(account, password);
      EXPECT_EQ(result.accepted, c.authenticated_as != nullptr);
      EXPECT_EQ(result.authenticated_as,
                c.authenticated_as != nullptr ? c.authenticated_as : "");
      EXPECT_EQ(result.external_user,
                c.authenticated_as != nullptr ? directory.dn_of(user) : "");
    }
    if (c.logged != nullptr) {
      const std::string part = expand(c.logged, names);
      EXPECT_GT(lines_holding(plugin, part), 0) << "no line holds: " << part;
    }
    if (c.not_logged != nullptr) {
      const std::string part = expand(c.not_logged, names);
      EXPECT_EQ(lines_holding(plugin, part, last_login), 0)
          << "a line of the last login holds: " << part;
    }
    expect_no_secret(plugin, directory);
  }
  if (g_network.entered()) g_network.resolve("quarn.test", "");
  if (!not_run.empty()) {
    std::string list;
    for (const std::string &name : not_run) list += " '" + name + "'";
    GTEST_SKIP() << "not run, as their look-up of quarn.test would reach the "
                    "machine's resolver ("
                 << g_network.error() << "):" << list;
  }
}

std::string method_name(const ::testing::TestParamInfo<const char *> &info) {
  return info.param[0] == 'S' ? "simple" : "ad_forest";
}

/* Tests against the shared DC, under the method of the parameter. */
class Against_dc : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    dc_ = shared_dc();
    if (!g_directories.dc_skip.empty())
      GTEST_SKIP() << "no domain controller here: " << g_directories.dc_skip;
    if (dc_ == nullptr) FAIL() << g_directories.dc_error;
    ASSERT_TRUE(dc_->start()) << dc_->error();  // no-op while it runs
  }
  Samba_dc *dc_ = nullptr;
};

using Ad_login = Against_dc;

TEST_P(Ad_login, EveryLoginEndsAsTheDomainSays) {
  const Settings GA_MEMBER_OF = {{"group_search_attr", "{GA}memberOf"},
                                 {"group_search_filter", "(memberOf=*)"}};
  const Settings GA_ANY = {{"group_search_attr", "{GA}memberOf"},
                           {"group_search_filter", "(objectClass=*)"}};
  const std::string alice_dn_mapped = Samba_dc::dn_of("alice") + NIGHT_SHIFT;
  const std::vector<Login_case> cases = {
      // Without a mapping list the login proceeds as the account named
      // like the user's first group in byte order.
      {"sAMAccountName search", {}, "alice", "", RIGHT, "Night, Shift"},
      {"user@domain: the part before @ is searched",
       {},
       "alice@quarn.test",
       "",
       RIGHT,
       "Night, Shift"},
      {"wrong password", {}, "alice", "", WRONG, nullptr},
      {"empty password", {}, "alice", "", EMPTY, nullptr},
      {"unknown user", {}, "nobody", "", WRONG, nullptr},
      {"disabled account", {}, "dave", "", RIGHT, nullptr},
      {"expired account", {}, "erin", "", RIGHT, nullptr},
      {"user in no group but the primary one", {}, "carol", "", RIGHT, "carol"},
      {"member filter, mapping list with an escaped group name",
       {},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"groups found, none of them listed",
       {},
       "alice",
       "#staff=s",
       RIGHT,
       nullptr},
      {"no group found: the mapping list restricts nothing",
       {},
       "carol",
       "#dba=admin",
       RIGHT,
       "carol"},
      {"plain member filter misses the nested group",
       {},
       "bob",
       "#staff",
       RIGHT,
       nullptr},
      {"in-chain rule finds the nested group",
       {{"group_search_filter", IN_CHAIN}},
       "bob",
       "#staff",
       RIGHT,
       "staff"},
      {"{GA}memberOf with the default filter finds no group",
       {{"group_search_attr", "{GA}memberOf"},
        {"group_search_filter", DEFAULT_FILTER}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "alice"},
      {"{GA}memberOf (memberOf=*), escaped group name", GA_MEMBER_OF, "alice",
       NIGHT_SHIFT, RIGHT, "ns"},
      {"{GA}memberOf (objectClass=*), escaped group name", GA_ANY, "alice",
       NIGHT_SHIFT, RIGHT, "ns"},
      {"{GA}memberOf without a list: the filter mode's name", GA_MEMBER_OF,
       "alice", "", RIGHT, "Night, Shift"},
      {"{GA}memberOf (memberOf=*), no memberOf: as the account itself",
       GA_MEMBER_OF, "carol", "#dba=admin", RIGHT, "carol"},
      {"{GA}memberOf (objectClass=*), no memberOf: rejected", GA_ANY, "carol",
       "", RIGHT, nullptr},
      {"StartTLS with the DC's CA",
       {{"tls", "ON"}, {"ca_path", "{CA}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"ldaps:// entry",
       {{"server_host", "ldaps://{DC}"}, {"ca_path", "{CA}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"entry with port 636",
       {{"server_host", "{DC}:636"}, {"ca_path", "{CA}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"global catalog on 3268, empty base",
       {{"server_host", "{DC}:3268"}, {"bind_base_dn", ""}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"global catalog on 3269, empty base",
       {{"server_host", "{DC}:3269"},
        {"bind_base_dn", ""},
        {"ca_path", "{CA}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      // A referral is followed only to a server that server_host lists
      // (quarn.test on 389, or on 636 for ldaps).
      {"referral ON at the domain root, followed to the DC listed",
       {{"referral", "ON"}, {"server_host", "{DC} quarn.test"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "Following a referral to ldap://quarn.test/CN=Configuration,DC=quarn,"
       "DC=test bound as '{SERVICE_DN}'",
       nullptr,
       TO_DC},
      {"referral ON at the domain root, not listed: never followed",
       {{"referral", "ON"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "A referral is not followed: ldap://quarn.test/CN=Configuration,DC="
       "quarn,DC=test names a server that dirgate_server_host does not list "
       "or find",
       "Following a referral",
       TO_DC},
      {"referral ON at the domain root, the referred name unknown",
       {{"referral", "ON"}, {"server_host", "{DC} quarn.test"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "A referral is not followed: ldap://quarn.test/CN=Configuration,DC="
       "quarn,DC=test could not be connected to",
       nullptr,
       NOWHERE},
      // The DC refers a search on a TLS connection to the same scheme.
      {"referral ON over ldaps, listed: followed over ldaps",
       {{"referral", "ON"},
        {"server_host", "ldaps://{DC} ldaps://quarn.test"},
        {"ca_path", "{CA}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "Following a referral to ldaps://quarn.test/CN=Configuration,",
       "Following a referral to ldap://",
       TO_DC},
      // The certificate is valid for quarn.test, which leads to the DC: the
      // referral is still not followed, as no setting names that server.
      {"referral ON over ldaps, not listed: never followed",
       {{"referral", "ON"},
        {"server_host", "ldaps://{DC}"},
        {"ca_path", "{CA}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "A referral is not followed: ldaps://quarn.test/CN=Configuration,DC="
       "quarn,DC=test names a server that dirgate_server_host does not list "
       "or find",
       "Following a referral",
       TO_DC},
      {"referral ON with StartTLS, listed: followed over StartTLS",
       {{"referral", "ON"},
        {"tls", "ON"},
        {"ca_path", "{CA}"},
        {"server_host", "{DC} quarn.test"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "Following a referral to ldap://quarn.test/CN=Configuration,DC=quarn,"
       "DC=test bound as '{SERVICE_DN}'",
       nullptr,
       TO_DC},
      // The DC shows nothing to anonymous readers: without a service
      // account, the groups are read bound as the user on the login's own
      // connection.
      {"no service account, DN given, a connection of its own",
       {{"bind_root_dn", ""}, {"bind_root_pwd", ""}, {"max_pool_size", "0"}},
       "alice",
       alice_dn_mapped.c_str(),
       RIGHT,
       "ns",
       "the group search runs bound as the user"},
      // Under SIMPLE the line is written when the pool is rebuilt during
      // the first login; under AD-FOREST by the second login.
      {"a silent server first, then the DC",
       {{"server_host", "{SILENT} {DC}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "LDAP server ldap://{SILENT} failed less than 30 s ago; it is tried "
       "after the other servers.",
       "ldap://{SILENT} failed during",
       NOT_LOOKED_UP,
       true},
      {"the DC first, then a silent server",
       {{"server_host", "{DC} {SILENT}"}},
       "alice",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       nullptr,
       "ldap://{SILENT} failed"},
  };
  run_logins(ad_directory(*dc_), GetParam(), cases);
}

/* Each part of `parts` in one line of the log. */
bool one_line_holds(const Login_host &plugin,
                    const std::vector<std::string> &parts) {
  for (const quarn::Log_entry &entry : plugin.log()) {
    bool all = true;
    for (const std::string &part : parts)
      all = all && entry.text.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

using Ad_log_lines = Against_dc;

TEST_P(Ad_log_lines, EachFailureReadsApartAndNamesItsServer) {
  struct Case {
    const char *name;
    Settings settings;  // SET GLOBAL after the start
    const char *account;
    Password password;
    bool accepted;
    std::vector<std::vector<const char *>> lines;  // each: parts of one line
    std::vector<const char *> absent;              // in no line
  };
  const char *const USER_BIND_AS = "LDAP bind failed as 'CN=";
  const char *const USER_BIND =
      "': LDAP error: Invalid credentials (ldap://{DC}:389: ";
  const std::vector<Case> cases = {
      {"wrong CA on ldaps",
       {{"server_host", "ldaps://{DC}"}, {"ca_path", "{OTHER_CA}"}},
       "alice",
       RIGHT,
       false,
       {{"LDAP connection failed LDAP error: Can't contact LDAP server "
         "(ldaps://{DC}:636",
         "; the server answered but the TLS session failed: check "
         "dirgate_ca_path and the server's certificate"},
        {"was rejected: TLS session failed: the server answered, but no TLS "
         "session could be made with it; check dirgate_ca_path and the "
         "server's certificate (ldaps://{DC}:636)"}},
       {"Invalid credentials"}},
      {"wrong service password",
       {{"bind_root_pwd", WRONG_PASSWORD}},
       "alice",
       RIGHT,
       false,
       {{"LDAP bind failed for the service account '{SERVICE_DN}': LDAP "
         "error: Invalid credentials (ldap://{DC}:389: ",
         "data 52e", "; check dirgate_bind_root_dn and dirgate_bind_root_pwd"},
        {"was rejected: service account refused: the bind as '{SERVICE_DN}' "
         "was refused; LDAP error: Invalid credentials (ldap://{DC}:389: ",
         "data 52e"}},
       {"No directory entry matches"}},
      {"wrong user password",
       {},
       "alice",
       WRONG,
       false,
       {{USER_BIND_AS, USER_BIND, "data 52e"},
        {"was rejected: wrong password; LDAP error: Invalid credentials "
         "(ldap://{DC}:389: ",
         "data 52e"}},
       {"service account"}},
      {"unknown user",
       {},
       "nobody",
       WRONG,
       false,
       {{"No directory entry matches the login name 'nobody'"},
        {"User 'nobody' from 'localhost' was rejected: unknown or ambiguous "
         "user: no directory entry matches the login name"}},
       {"data 52e", "the DN or the password is empty"}},
      {"empty password",
       {},
       "alice",
       EMPTY,
       false,
       {{"Bind refused: the DN or the password is empty"},
        {"was rejected: wrong password: the password is empty"}},
       {"No directory entry matches", "data 52e"}},
      {"disabled account",
       {},
       "dave",
       RIGHT,
       false,
       {{USER_BIND_AS, USER_BIND, "data 533"},
        {"was rejected: wrong password", "data 533"}},
       {"service account"}},
      {"expired account",
       {},
       "erin",
       RIGHT,
       false,
       {{USER_BIND_AS, USER_BIND, "data 701"},
        {"was rejected: wrong password", "data 701"}},
       {"service account"}},
      {"failover past a refused server",
       {{"server_host", "{CLOSED} {DC}"}},
       "alice",
       RIGHT,
       true,
       {{"LDAP server ldap://{CLOSED} failed"}},
       {}},
  };
  const Directory directory = ad_directory(*dc_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Case_servers servers;
    ASSERT_NE(servers.closed, 0);
    const std::map<std::string, std::string> names = servers.names(directory);
    Login_host plugin;
    for (const auto &[name, value] : directory.startup)
      plugin.set_startup_option(name, value);
    plugin.set_startup_option("auth_method_name", GetParam());
    plugin.set_startup_option("log_status", "6");
    ASSERT_TRUE(plugin.start());
    for (const auto &[name, value] : c.settings)
      EXPECT_TRUE(plugin.assign(name, expand(value, names))) << name;
    plugin.clear_log();
    const std::string password = password_for(directory, c.password, c.account);
    quarn::Login_result result = plugin.login(c.account, password, "");
    EXPECT_EQ(result.accepted, c.accepted);
    for (const std::vector<const char *> &line : c.lines) {
      std::vector<std::string> parts;
      for (const char *part : line) parts.push_back(expand(part, names));
      EXPECT_TRUE(one_line_holds(plugin, parts))
          << "no line holds all of: " << ::testing::PrintToString(parts);
    }
    for (const char *part : c.absent)
      EXPECT_EQ(lines_holding(plugin, expand(part, names)), 0)
          << "a line holds: " << part;
    // Every line that reports a failed connection or bind names the server.
    for (const quarn::Log_entry &entry : plugin.log())
      if (entry.text.find("LDAP error:") != std::string::npos) {
        EXPECT_NE(entry.text.find("://"), std::string::npos) << entry.text;
      }
    expect_no_secret(plugin, directory);
  }
}

// AD-FOREST asks every listed server that answers, so a wrong password
// counts against the account once per server; SIMPLE binds once.
TEST_P(Ad_log_lines, AWrongPasswordReachesEveryServerOnlyUnderAdForest) {
  const Directory directory = ad_directory(*dc_);
  Login_host plugin;
  for (const auto &[name, value] : directory.startup)
    plugin.set_startup_option(name, value);
  plugin.set_startup_option("server_host",
                            dc_->address() + " " + dc_->address() + ":3268");
  plugin.set_startup_option("auth_method_name", GetParam());
  plugin.set_startup_option("log_status", "6");
  ASSERT_TRUE(plugin.start());
  quarn::Login_result result = plugin.login("alice", WRONG_PASSWORD, "");
  EXPECT_FALSE(result.accepted);
  const bool forest = std::string(GetParam()) == "AD-FOREST";
  const std::string refused = "LDAP bind failed as '" +
                              Samba_dc::dn_of("alice") +
                              "': LDAP error: Invalid credentials";
  EXPECT_EQ(
      lines_holding(plugin, refused + " (ldap://" + dc_->address() + ":389: "),
      1);
  EXPECT_EQ(
      lines_holding(plugin, refused + " (ldap://" + dc_->address() + ":3268: "),
      forest ? 1 : 0);
  expect_no_secret(plugin, directory);
}

// The domain's SRV records lead to its controller, named as the records
// name it: StartTLS checks the DC's certificate against dc1.quarn.test (the
// name the certificate carries), and refuses a record whose name it does
// not carry, although that name leads to the same address.
using Ad_discovery = Against_dc;

TEST_P(Ad_discovery, TheDomainsRecordsLeadToItsControllers) {
  if (!g_network.entered())
    GTEST_SKIP() << "no private network and resolver (" << g_network.error()
                 << "): the machine's resolver must not be asked";
  const std::string missing = Test_dns::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << "no DNS server: " << missing;
  ASSERT_TRUE(g_network.resolve("dc1.quarn.test", dc_->address()));
  ASSERT_TRUE(g_network.resolve("dc-alias.quarn.test", dc_->address()));
  Test_dns_options options;
  options.name =
      std::string("dirgate_login_ad_") + method_name({GetParam(), 0});
  options.srv = {
      {"_ldap._tcp.dc._msdcs.quarn.test", "dc1.quarn.test", 389, 0, 100},
      {"_gc._tcp.quarn.test", "dc1.quarn.test", 3268, 0, 100},
      {"_ldap._tcp.dc._msdcs.alias.test", "dc-alias.quarn.test", 389, 0, 100}};
  Test_dns dns(options);
  ASSERT_TRUE(dns.start()) << dns.error();
  struct Case {
    const char *host;
    const char *base_dn;
    const char *servers; /* dirgate_servers after the login */
    bool accepted;
  };
  const Case cases[] = {
      {"ad-srv:quarn.test", "DC=quarn,DC=test",
       "ad-srv:quarn.test: ldap://dc1.quarn.test:389 answering", true},
      {"gc-srv:quarn.test", "",
       "gc-srv:quarn.test: ldap://dc1.quarn.test:3268 answering", true},
      // A certificate that does not name the server fails TLS, which is no
      // reason for the server to rest.
      {"ad-srv:alias.test", "DC=quarn,DC=test",
       "ad-srv:alias.test: ldap://dc-alias.quarn.test:389 answering", false},
  };
  const Directory directory = ad_directory(*dc_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    Login_host plugin;
    for (const auto &[name, value] : directory.startup)
      plugin.set_startup_option(name, value);
    plugin.set_startup_options({{"server_host", c.host},
                                {"bind_base_dn", c.base_dn},
                                {"tls", "ON"},
                                {"ca_path", dc_->ca_file()},
                                {"auth_method_name", GetParam()}});
    ASSERT_TRUE(plugin.start());
    quarn::Login_result result =
        plugin.login("alice", Samba_dc::password_of("alice"), "#dba=admin");
    EXPECT_EQ(result.accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(result.authenticated_as, "admin");
    } else {
      EXPECT_GT(lines_holding(plugin, "the TLS session failed"), 0);
    }
    quarn::Result_set rows =
        plugin.host().query("SHOW STATUS LIKE 'dirgate_servers'");
    ASSERT_EQ(rows.rows.size(), 1u);
    std::string servers = rows.rows[0].at(1).value_or("NULL");
    // A rest's seconds count down: the text up to them, and after.
    const std::string want = c.servers;
    const std::size_t rest = want.find(" 30 s");
    if (rest == std::string::npos) {
      EXPECT_EQ(servers, want);
    } else {
      EXPECT_EQ(servers.substr(0, rest), want.substr(0, rest)) << servers;
      EXPECT_NE(servers.find(want.substr(rest + 5)), std::string::npos)
          << servers;
    }
    expect_no_secret(plugin, directory);
  }
  g_network.resolve("dc1.quarn.test", "");
  g_network.resolve("dc-alias.quarn.test", "");
}

// A referral may lead to a server that a discovery entry's records found:
// the records of refer.test name the DC as quarn.test, the host of the
// DC's references at its domain root, and those of quarn.test name it
// dc1.quarn.test only.
TEST_P(Ad_discovery, AReferralIsFollowedOnlyToAServerTheRecordsFound) {
  if (!g_network.entered())
    GTEST_SKIP() << "no private network and resolver (" << g_network.error()
                 << "): the machine's resolver must not be asked";
  const std::string missing = Test_dns::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << "no DNS server: " << missing;
  ASSERT_TRUE(g_network.resolve("dc1.quarn.test", dc_->address()));
  ASSERT_TRUE(g_network.resolve("quarn.test", dc_->address()));
  Test_dns_options options;
  options.name =
      std::string("dirgate_login_ad_referral_") + method_name({GetParam(), 0});
  options.srv = {
      {"_ldap._tcp.dc._msdcs.quarn.test", "dc1.quarn.test", 389, 0, 100},
      {"_ldap._tcp.dc._msdcs.refer.test", "quarn.test", 389, 0, 100}};
  Test_dns dns(options);
  ASSERT_TRUE(dns.start()) << dns.error();
  struct Case {
    const char *host;
    const char *logged;
  };
  const Case cases[] = {
      {"ad-srv:refer.test",
       "Following a referral to "
       "ldap://quarn.test/CN=Configuration,DC=quarn,DC=test"},
      {"ad-srv:quarn.test",
       "A referral is not followed: "
       "ldap://quarn.test/CN=Configuration,DC=quarn,DC=test names a server "
       "that dirgate_server_host does not list or find"},
  };
  const Directory directory = ad_directory(*dc_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    Login_host plugin;
    for (const auto &[name, value] : directory.startup)
      plugin.set_startup_option(name, value);
    plugin.set_startup_options({{"server_host", c.host},
                                {"referral", "ON"},
                                {"tls", "ON"},
                                {"ca_path", dc_->ca_file()},
                                {"auth_method_name", GetParam()},
                                {"log_status", "6"}});
    ASSERT_TRUE(plugin.start());
    quarn::Login_result result =
        plugin.login("alice", Samba_dc::password_of("alice"), NIGHT_SHIFT);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.authenticated_as, "ns");
    EXPECT_GT(lines_holding(plugin, c.logged), 0)
        << "no line holds: " << c.logged;
    expect_no_secret(plugin, directory);
  }
  g_network.resolve("dc1.quarn.test", "");
  g_network.resolve("quarn.test", "");
}

/* The same mends against slapd: escaped group names in both modes,
 * referrals at the domain root, failover both ways and ldaps per entry. */
class Slapd_login : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    slapd_ = shared_slapd();
    if (!g_directories.slapd_skip.empty())
      GTEST_SKIP() << g_directories.slapd_skip;
    if (slapd_ == nullptr) FAIL() << g_directories.slapd_error;
    ASSERT_TRUE(slapd_->start()) << slapd_->error();
  }
  Test_directory *slapd_ = nullptr;
};

TEST_P(Slapd_login, TheSameMendsHoldAgainstOpenLdap) {
  const Settings GA_MEMBER_OF = {{"group_search_attr", "{GA}memberOf"},
                                 {"group_search_filter", "(memberOf=*)"}};
  const std::vector<Login_case> cases = {
      {"member filter, escaped group name",
       {},
       "nora",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"member filter without a list", {}, "nora", "", RIGHT, "Night, Shift"},
      {"{GA}memberOf, escaped group name", GA_MEMBER_OF, "nora", NIGHT_SHIFT,
       RIGHT, "ns"},
      {"{GA}memberOf without a list: the filter mode's name", GA_MEMBER_OF,
       "nora", "", RIGHT, "Night, Shift"},
      {"referral ON at the domain root, the referred server down",
       {{"referral", "ON"}},
       "nora",
       NIGHT_SHIFT,
       RIGHT,
       "ns"},
      {"referral ON over ldaps, the plain server listed: never followed in "
       "the clear",
       {{"referral", "ON"},
        {"server_host", "{DIR_LDAPS} 127.0.0.1:1"},
        {"ca_path", "{CA}"}},
       "nora",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "does not use TLS as this connection does",
       "Following a referral"},
      {"ldaps entry after a refused one",
       {{"server_host", "{CLOSED} {DIR_LDAPS}"}, {"ca_path", "{CA}"}},
       "nora",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "LDAP server ldap://{CLOSED} failed"},
      {"a silent server first, then the directory",
       {{"server_host", "{SILENT} {DIR}"}},
       "nora",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       "LDAP server ldap://{SILENT} failed less than 30 s ago; it is tried "
       "after the other servers.",
       "ldap://{SILENT} failed during",
       NOT_LOOKED_UP,
       true},
      {"the directory first, then a silent server",
       {{"server_host", "{DIR} {SILENT}"}},
       "nora",
       NIGHT_SHIFT,
       RIGHT,
       "ns",
       nullptr,
       "ldap://{SILENT} failed"},
  };
  run_logins(slapd_directory(*slapd_), GetParam(), cases);
}

INSTANTIATE_TEST_SUITE_P(Methods, Ad_login,
                         ::testing::Values("SIMPLE", "AD-FOREST"), method_name);
INSTANTIATE_TEST_SUITE_P(Methods, Ad_log_lines,
                         ::testing::Values("SIMPLE", "AD-FOREST"), method_name);
INSTANTIATE_TEST_SUITE_P(Methods, Ad_discovery,
                         ::testing::Values("SIMPLE", "AD-FOREST"), method_name);
INSTANTIATE_TEST_SUITE_P(Methods, Slapd_login,
                         ::testing::Values("SIMPLE", "AD-FOREST"), method_name);

}  // namespace

int main(int argc, char **argv) {
  return run_in_private_network(g_network, argc, argv, new End_directories);
}
