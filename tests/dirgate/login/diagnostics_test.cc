// What the error log tells a DBA about a failed login, under both methods:
// a wrong CA, a wrong service-account password, a wrong user password, an
// unknown user and an empty password each read differently; a failed
// connection or bind names its server; a failover names the server that
// failed; and no password appears in any line at log_status 6.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "silent_server.h"
#include "test_directory.h"

namespace {

// Makes logins against a live test directory, most of them failing, and judges each by the
// plugin's answer and the log entries it leaves. The directory is started once for the suite,
// while each test has its own plugin host, which the fixture configures but leaves stopped so that
// a test can still change startup options. The table tests then run a fixed cycle for each case:
// start, change settings, clear the log, log in once, read the log, stop. Reading comes before the
// next clear, since the log is the evidence.
const std::string BASE = "ou=Logins," + Test_directory::base_dn();

// Directory_suite already is a gtest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second testing::Test base.
class Diagnostics : public Directory_suite,
                    public ::testing::WithParamInterface<const char *> {
 protected:
  static void SetUpTestSuite() {
    // The cases need this data to hold john with the password john-pw, more than one entry
    // matching dup, and none matching nobody.
    start_directory("dirgate_diagnostics", {LOGIN_DATA_DIR "/directory.ldif"});
  }

  void SetUp() override {
    Directory_suite::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the directory is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The second argument asks for a service account, which the cases with a wrong service
    // password then break.
    plugin.set_startup_options(directory_options(BASE, true));
    // The password checks need the most detailed level to mean much; a test that wants another
    // level sets it again before start().
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("init_pool_size", "1");
    plugin.set_startup_option("auth_method_name", GetParam());
  }

  /* The texts of every line written since the last clear. */
  std::vector<std::string> all_lines() const {
    std::vector<std::string> texts;
    for (const quarn::Log_entry &entry : plugin.log())
      texts.push_back(entry.text);
    return texts;
  }

  // A plain, case-sensitive substring search. With no lines it returns false, so a check that a
  // text is absent also passes on an empty log.
  static bool any_holds(const std::vector<std::string> &lines,
                        const std::string &part) {
    for (const std::string &line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  /* No secret of this test in any line of the log. */
  void expect_no_password() const {
    // An empty log passes, so this belongs after the login under test and before the next
    // clear_log().
    for (const std::string &line : all_lines()) {
      EXPECT_EQ(line.find(directory_->root_password()), std::string::npos)
          << line;
      EXPECT_EQ(line.find("john-pw"), std::string::npos) << line;
      EXPECT_EQ(line.find("not-the-pw"), std::string::npos) << line;
    }
  }

  Login_host plugin;
};

TEST_P(Diagnostics, EachFailureReadsApartAndNamesItsServer) {
  const std::string server = directory_->url();
  struct Case {
    const char *name;
    // Runs on the started plugin, so it changes settings at run time; empty when the case needs no
    // change.
    std::function<void(Login_host &)> setup;
    const char *user, *password;
    std::vector<std::string> present;  // each in some line
    std::vector<std::string> absent;   // in no line
  };
  // Built inside the test because the expected texts hold the server's URL, which is read from the
  // running directory.
  const std::vector<Case> cases = {
      {"wrong user password",
       {},
       "john",
       "not-the-pw",
       {"LDAP bind failed as 'uid=john,ou=People," + BASE +
        "': LDAP error: Invalid credentials (" + server},
       {"service account"}},
      {"wrong service password",
       [](Login_host &p) { p.assign("bind_root_pwd", "not-the-pw"); },
       "john",
       "john-pw",
       {"LDAP bind failed for the service account '" +
            Test_directory::root_dn() + "': LDAP error: Invalid credentials (" +
            server + ")",
        "check dirgate_bind_root_dn and dirgate_bind_root_pwd"},
       {}},
      {"unknown user",
       {},
       "nobody",
       "john-pw",
       {"No directory entry matches the login name 'nobody'"},
       {"the DN or the password is empty"}},
      {"empty password",
       {},
       "john",
       "",
       {"the DN or the password is empty"},
       {"No directory entry matches"}},
      {"wrong CA on ldaps",
       [](Login_host &p) {
         // The lambda captures nothing and can still use directory_ because that is a static
         // member.
         p.assign("server_host", directory_->ldaps_url());
         // A CA that did not sign the server's certificate: the server is reachable but
         // verification fails, so the log must point to the CA path and not to the credentials.
         p.assign("ca_path", directory_->other_ca_file());
       },
       "john",
       "john-pw",
       {"LDAP connection failed LDAP error: Can't contact LDAP server (" +
            directory_->ldaps_url(),
        "the server answered but the TLS session failed: check "
        "dirgate_ca_path"},
       {"Invalid credentials"}},
  };
  // Each case needs the startup settings back: the unknown user can only be searched for if the
  // wrong service password assigned by the case before it is gone after the restart.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plugin.start());
    if (c.setup) c.setup(plugin);
    // Cleared after the setup, so that lines from the start or from changing a setting cannot
    // satisfy or spoil the checks.
    plugin.clear_log();
    quarn::Login_result result = c.password[0] == '\0'
                                     ? plugin.login(c.user, "", "")
                                     : plugin.login(c.user, c.password, "");
    EXPECT_FALSE(result.accepted);
    std::vector<std::string> lines = all_lines();
    for (const std::string &part : c.present) {
      EXPECT_TRUE(any_holds(lines, part)) << "no line holds: " << part;
    }
    for (const std::string &part : c.absent)
      EXPECT_FALSE(any_holds(lines, part)) << "a line holds: " << part;
    expect_no_password();
    plugin.stop();
  }
}

/* Every rejected login writes one error line (15134), which the default
 * log_status 2 shows, naming the login, the client and the cause; past the
 * password it says that the password was accepted. */
TEST_P(Diagnostics, EachRejectionWritesOneLineThatSaysWhy) {
  const std::string server = directory_->url();
  const std::string john = "uid=john,ou=People," + BASE;
  int closed = Silent_server::closed_port();
  // Zero means that no port was obtained; the unreachable server case would then have no valid
  // address.
  ASSERT_NE(closed, 0);
  struct Case {
    const char *name;
    std::function<void(Login_host &)> setup;
    const char *user;
    // A std::string and not a char pointer, because one case has a zero byte inside: 7 bytes of
    // john-pw, the zero and 4 of junk make the length 12 given there.
    std::string password;
    std::string auth_string;
    std::string line;  // the whole text after "User 'U' from 'H' was rejected:
                       // " up to its end, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"wrong password",
       {},
       "john",
       "not-the-pw",
       "",
       "wrong password; LDAP error: Invalid credentials (" + server + ")"},
      {"empty password",
       {},
       "john",
       "",
       "",
       "wrong password: the password is empty"},
      {"unknown user",
       {},
       "nobody",
       "john-pw",
       "",
       "unknown or ambiguous user: no directory entry matches the login name"},
      {"two entries of the name",
       {},
       "dup",
       "dup-pw",
       "",
       "unknown or ambiguous user: more than one directory entry matches the "
       "login name"},
      {"service account refused",
       [](Login_host &p) { p.assign("bind_root_pwd", "not-the-pw"); }, "john",
       "john-pw", "",
       "service account refused: the bind as '" + Test_directory::root_dn() +
           "' was refused; LDAP error: Invalid credentials (" + server +
           "); check dirgate_bind_root_dn and dirgate_bind_root_pwd"},
      {"no server answers",
       [closed](Login_host &p) {
         p.assign("server_host", "127.0.0.1:" + std::to_string(closed));
       },
       "john", "john-pw", "",
       "directory unreachable or timed out: no listed server could be "
       "connected (ldap://127.0.0.1:" +
           std::to_string(closed) + ")"},
      {"user search under a base that does not exist",
       [](Login_host &p) { p.assign("bind_base_dn", "ou=Nowhere," + BASE); },
       "john", "john-pw", "",
       "user search failed; LDAP error: No such object (" + server +
           "); check dirgate_bind_base_dn: the directory has no entry "
           "'ou=Nowhere," +
           BASE + "'"},
      {"groups under a base that does not exist",
       [](Login_host &p) { p.assign("bind_base_dn", "ou=Nowhere," + BASE); },
       "john", "john-pw", john,
       "password accepted, then the group search failed; LDAP error: No such "
       "object (" +
           server +
           "); check dirgate_bind_base_dn: the directory has no entry "
           "'ou=Nowhere," +
           BASE + "'"},
      {"no group of the list",
       {},
       "john",
       "john-pw",
       "#nogroup=x",
       "password accepted, then no group of the mapping list matched: the "
       "user's groups are ..."},
      {"a spent failure budget: refused before the directory is asked",
       [](Login_host &p) {
         // The limit is set before the failing login because a changed setting clears the budgets.
         // With a limit of 1, that one wrong password spends the budget, and the right password is
         // then refused.
         p.assign("failure_limit", "1");
         p.login("john", "not-the-pw", "");
       },
       "john", "john-pw", "",
       "too many failed logins: the budget of other hosts (those 'john' has "
       "not logged in from) is spent; no directory operation was made, and "
       "it refills in ..."},
      {"bytes after the password's end",
       {},
       "john",
       std::string("john-pw\0junk", 12),
       "",
       "malformed request: the password packet held 5 bytes after the zero "
       "byte that ends it"},
  };
  plugin.set_startup_option("log_status", "2");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plugin.start());
    if (c.setup) c.setup(plugin);
    // This also drops the rejection line of the login made in the spent budget setup, which would
    // otherwise make two lines where one is expected.
    plugin.clear_log();
    EXPECT_FALSE(plugin.login(c.user, c.password, c.auth_string).accepted);
    std::vector<std::string> lines = plugin.texts(15134);
    // Fatal, because lines[0] is read below.
    ASSERT_EQ(lines.size(), 1u);
    // That line is the login's only error line; a server that cannot be
    // reached also has its connection's and the pool's own.
    std::string errors;
    // Each error entry is put after a newline, so counting newlines counts entries, and a mismatch
    // prints them all.
    for (const quarn::Log_entry &entry : plugin.log())
      if (entry.priority == 1) errors += "\n" + entry.text;
    // The name is turned into a std::string because comparing two char pointers would compare
    // addresses.
    if (std::string(c.name) != "no server answers") {
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
    std::string expected = std::string("Plugin dirgate reported: 'User '") +
                           c.user +
                           "' from 'localhost' was rejected: " + c.line;
    // The dots mark a tail that varies, such as the group list or the refill time. Only they are
    // cut, so "groups are ..." must match up to and including the blank after "are"; the closing
    // quote is checked only for whole texts.
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_TRUE(lines[0].starts_with(expected)) << lines[0];
    } else {
      EXPECT_EQ(lines[0], expected + "'");
    }
    expect_no_password();
    plugin.stop();
  }
}

/* At the most detailed level each line of a login is written once, also
 * under AD-FOREST, which reads the account once per connection; a bind that
 * is not sent is not logged as one. */
TEST_P(Diagnostics, EachLineOfALoginIsWrittenOnce) {
  // Started once for all three cases, since none of them changes a setting.
  ASSERT_TRUE(plugin.start());
  struct Case {
    const char *user, *password;
    std::string auth_string;
    bool accepted;
  } cases[] = {
      {"john", "john-pw", "#dba=admin", true},
      {"john", "not-the-pw", "+ou=People," + BASE, false},
      {"nobody", "john-pw", "#dba=admin", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.auth_string);
    // The mapping is stored with the account here, as the login below passes none; creating it
    // before the clear keeps its lines out of the counts.
    ASSERT_TRUE(plugin.create_account(c.user, c.auth_string));
    plugin.clear_log();
    EXPECT_EQ(plugin.login(c.user, c.password).accepted, c.accepted);
    // The last number depends on the outcome: 15133 is expected for an accepted login and 15134
    // for a rejected one. A count of exactly 1 catches a missing line as well as a repeated one.
    for (int message : {11754, 11755, 13342, c.accepted ? 15133 : 15134})
      EXPECT_EQ(plugin.count(message), 1) << message;
    // An empty name after "as" would be a bind logged without a DN.
    for (const std::string &text : plugin.texts(11764))
      EXPECT_EQ(text.find(" as ''"), std::string::npos) << text;
  }
}

TEST_P(Diagnostics, AFailoverNamesTheServerThatFailed) {
  int closed = Silent_server::closed_port();
  ASSERT_NE(closed, 0);
  const std::string refusing = "127.0.0.1:" + std::to_string(closed);
  // The refusing address comes first so that it is tried before the live one; this replaces the
  // server list from SetUp and so must precede start().
  plugin.set_startup_option(
      "server_host",
      refusing + " 127.0.0.1:" + std::to_string(directory_->port()));
  ASSERT_TRUE(plugin.start());
  quarn::Login_result result = plugin.login("john", "john-pw", "");
  EXPECT_TRUE(result.accepted);
  // The log is not cleared after start(), because the refusing server may already have been met
  // while the pool opened its first connection.
  std::vector<std::string> lines = all_lines();
  const std::string refused_url = "ldap://" + refusing;
  EXPECT_TRUE(any_holds(lines, "LDAP server " + refused_url + " failed"));
  for (const quarn::Log_entry &entry : plugin.log())
    if (entry.priority == 1) {  // every error line says which server
      EXPECT_NE(entry.text.find("ldap://"), std::string::npos) << entry.text;
    }
  expect_no_password();
}

INSTANTIATE_TEST_SUITE_P(Methods, Diagnostics,
                         ::testing::Values("SIMPLE", "AD-FOREST"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           // Test names may not hold the hyphen of AD-FOREST, so the first letter
                           // picks a name; another method starting with S would get the same name
                           // as SIMPLE.
                           return std::string(i.param[0] == 'S' ? "simple"
                                                                : "ad_forest");
                         });

}  // namespace
