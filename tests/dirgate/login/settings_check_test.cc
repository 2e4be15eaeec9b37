// dirgate_check(login_name) through the stand-in host against the test
// directory: the report of a healthy setup, of a refused service account,
// an unknown user and a missing base; that it never binds as the user nor
// moves a login's counter; who may call it. And the rejection line (15134)
// of a login naming the setting that is the likely cause.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

// Runs the check function as SQL and looks for fragments of the report it returns. One directory
// serves the whole suite, while each test gets a plug-in of its own, started in SetUp before the
// function is created. To show that a check leaves no trace, tests take the status counters and
// the number of user binds in the directory's log beforehand and compare them afterwards. The last
// test goes through real logins instead and reads the host's log.
const std::string BASE = "ou=Logins," + Test_directory::base_dn();
const std::string JOHN_DN = "uid=john,ou=People," + BASE;
// Lies under the served base DN but names no entry, so a search there fails with "No such object"
// instead of succeeding with no match.
const std::string MISSING_BASE = "ou=Gone," + Test_directory::base_dn();

class Settings_check : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    start_directory("dirgate_settings_check",
                    {LOGIN_DATA_DIR "/directory.ldif"});
  }

  void SetUp() override {
    Directory_suite::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // asked for here before the plug-in is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, true));
    plugin.set_startup_option("init_pool_size", "1");
    ASSERT_TRUE(plugin.start());
    run("CREATE FUNCTION dirgate_check RETURNS STRING SONAME 'dirgate.so'");
  }

  // Takes a single statement. The count check does not stop the test, so an empty answer is turned
  // into a default result instead of being indexed.
  quarn::Statement_result run(const std::string &statement) {
    auto results = plugin.host().execute(statement);
    EXPECT_EQ(results.size(), 1u) << statement;
    return results.empty() ? quarn::Statement_result{} : results[0];
  }

  /* The report for `name` (the SQL text of the argument). */
  std::string check(const std::string &argument) {
    // The argument is pasted in as SQL, so a caller passes the quotes too: "'john'" for a string.
    quarn::Statement_result r = run("SELECT dirgate_check(" + argument + ")");
    EXPECT_TRUE(r.ok) << r.error;
    // A failed statement, a row count other than one or a NULL cell gives a fixed text, so the
    // caller's search for a fragment fails with a message and nothing empty is dereferenced.
    if (!r.ok || !r.result || r.result->rows.size() != 1 ||
        !r.result->rows[0][0])
      return "(no text)";
    return *r.result->rows[0][0];
  }

  /* Every dirgate status value but dirgate_servers, which a check may
   * change: the logins' counters, the pool's, the cache's. */
  std::vector<std::vector<quarn::Cell>> counters() {
    quarn::Result_set set = plugin.host().query("SHOW STATUS LIKE 'dirgate_%'");
    std::vector<std::vector<quarn::Cell>> rows;
    for (const auto &row : set.rows)
      if (row[0] != "dirgate_servers") rows.push_back(row);
    return rows;
  }

  std::string servers() {
    // Gives an empty string when the variable is missing or NULL, which equals none of the states
    // the tests expect.
    quarn::Result_set set =
        plugin.host().query("SHOW STATUS LIKE 'dirgate_servers'");
    return set.rows.size() == 1 && set.rows[0][1] ? *set.rows[0][1] : "";
  }

  /* How many binds as `dn` the directory has logged so far. */
  static int binds_as(const std::string &dn) {
    // The log is read from its start on each call, so the number covers all earlier tests of the
    // suite too. Only the difference between two calls says anything about one check.
    std::ifstream in(directory_->log_file(), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    // The quotes on both sides make the DN match as a whole, so a longer DN that merely contains
    // this one is not counted.
    const std::string needle = "BIND dn=\"" + dn + "\" method=";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1))
      ++n;
    return n;
  }

  // Shows the whole report on failure, and does not end the test, so several missing parts are
  // reported in one run.
  static void expect_holds(const std::string &text, const std::string &part) {
    EXPECT_NE(text.find(part), std::string::npos)
        << "missing: " << part << "\nin:\n"
        << text;
  }

  // A new one for each test, since the framework builds a new fixture object each time. Settings
  // assigned in one test therefore do not reach the next.
  Login_host plugin;
};

// Walks one report from the server line to the account line, then changes the proxy grant and the
// source of the DN in turn.
TEST_F(Settings_check, HealthySetupReportsEveryStepAndTheProxyRule) {
  ASSERT_TRUE(plugin.create_account("john", "#dba=admin"));
  // Taken once, ahead of three checks, and compared after the last of them, so the comparison
  // covers all three.
  auto before = counters();
  int user_binds = binds_as(JOHN_DN);

  std::string report = check("'john'");
  // The fragment ends at the opening parenthesis, so the text inside it is left open.
  expect_holds(report, "server " + directory_->url() + ": connected, no TLS (");
  expect_holds(report,
               "service bind: accepted as '" + Test_directory::root_dn() + "'");
  expect_holds(report, "user DN: " + JOHN_DN + " (");
  expect_holds(report, "groups: dba, dev (");
  expect_holds(report,
               "account: admin (from the mapping list); the host lets the "
               "login proceed as it");

  // The mapping list still leads from group dba to admin. Only the host's verdict on using that
  // account changes, and the report has to tell the two apart.
  ASSERT_TRUE(run("REVOKE PROXY ON 'admin' FROM 'john'").ok);
  expect_holds(check("'john'"),
               "account: admin (from the mapping list); the host would "
               "refuse: 'john' holds no GRANT PROXY ON 'admin' TO 'john'");

  // A DN from the authentication string needs no search (jane's groups
  // are found by her name); no list: the first group.
  ASSERT_TRUE(plugin.create_account("jane", JOHN_DN));
  report = check("'jane'");
  expect_holds(report, "user DN: " + JOHN_DN + " (from the authentication");
  // The DN is john's but the groups are looked up for jane, so the first group is dev here, while
  // john's list began with dba.
  expect_holds(report, "account: dev (the first group); the host lets");

  EXPECT_EQ(counters(), before);
  EXPECT_EQ(binds_as(JOHN_DN), user_binds);
}

TEST_F(Settings_check, RefusedServiceAccountShowsInReportAndServers) {
  ASSERT_TRUE(plugin.create_account("john", ""));
  // Read before the password is spoiled, so the later "service bind refused" is known to be a
  // change.
  EXPECT_EQ(servers(), directory_->url() + " answering");
  ASSERT_TRUE(plugin.assign("bind_root_pwd", "not-the-service-password"));
  // Taken after the assignment, so that anything the new setting itself moves is not blamed on the
  // check.
  auto before = counters();
  int user_binds = binds_as(JOHN_DN);

  std::string report = check("'john'");
  expect_holds(report, "service bind: refused as '" +
                           Test_directory::root_dn() +
                           "'; LDAP error: Invalid credentials");
  expect_holds(report, "check dirgate_bind_root_dn and dirgate_bind_root_pwd");
  // The user search needs the service bind, so the report must stop there and not go on to a user
  // DN line.
  EXPECT_EQ(report.find("user DN"), std::string::npos) << report;
  EXPECT_EQ(servers(), directory_->url() + " service bind refused");
  EXPECT_EQ(counters(), before);
  EXPECT_EQ(binds_as(JOHN_DN), user_binds);

  // The right password again: the servers read answering after the next
  // service bind.
  ASSERT_TRUE(plugin.assign("bind_root_pwd", directory_->root_password()));
  expect_holds(check("'john'"), "service bind: accepted");
  EXPECT_EQ(servers(), directory_->url() + " answering");
}

TEST_F(Settings_check, UserThatCannotBeFoundSaysWhy) {
  struct Case {
    const char *name;
    const char *base; /* nullptr: BASE */
    const char *want;
  };
  // Must outlive the table below, which keeps only a pointer to its characters.
  const std::string missing =
      "user DN: none: the user search failed; LDAP error: No such object";
  const std::vector<Case> cases = {
      {"nobody", nullptr, "user DN: none: no entry matches 'uid=nobody' under"},
      {"dup", nullptr,
       "user DN: none: more than one directory entry matches the login name"},
      {"john", MISSING_BASE.c_str(), missing.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned on every pass, because the setting stays in force between passes; a null base
    // stands for the normal one.
    ASSERT_TRUE(plugin.assign("bind_base_dn", c.base ? c.base : BASE));
    std::string report = check(sql_text(c.name));
    expect_holds(report, c.want);
    if (c.base)
      expect_holds(report,
                   "check dirgate_bind_base_dn: the directory has no "
                   "entry '" +
                       MISSING_BASE + "'");
    // Not an account of the host: the report says so and still checks.
    expect_holds(report,
                 "account '" + std::string(c.name) + "': no such account");
  }
}

TEST_F(Settings_check, CallerAndArgumentsAreChecked) {
  ASSERT_TRUE(run("REVOKE SUPER").ok);
  quarn::Statement_result r = run("SELECT dirgate_check('john')");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("DIRGATE_CHECK: Error: the SUPER privilege is "
                         "required"),
            std::string::npos)
      << r.error;
  // Given back before the argument checks, which would otherwise run without the privilege and
  // could not show their own error.
  ASSERT_TRUE(run("GRANT SUPER").ok);

  r = run("SELECT dirgate_check(NULL)");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.result && r.result->rows.size() == 1);
  // A NULL argument succeeds with a NULL result, whereas an empty string gets a text saying there
  // is nothing to check.
  EXPECT_FALSE(r.result->rows[0][0].has_value());
  EXPECT_EQ(check("''"), "login name: empty; nothing to check");
  for (const char *bad :
       {"SELECT dirgate_check()", "SELECT dirgate_check('a', 'b')",
        "SELECT dirgate_check(7)"}) {
    r = run(bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_NE(r.error.find("one string argument is required"),
              std::string::npos)
        << bad << ": " << r.error;
  }
}

TEST_F(Settings_check, RejectionLineNamesTheLikelySetting) {
  struct Case {
    const char *name;
    std::function<void(Login_host &)> setup;
    const char *password;
    std::string names; /* in the 15134 line; empty: no dirgate_ setting */
  };
  // The lambdas capture nothing; they can still use the directory and the missing base because
  // both have static storage.
  const std::vector<Case> cases = {
      {"empty server_host", [](Login_host &p) { p.assign("server_host", ""); },
       "john-pw", "dirgate_server_host is empty"},
      {"wrong service password",
       [](Login_host &p) { p.assign("bind_root_pwd", "wrong"); }, "john-pw",
       "check dirgate_bind_root_dn and dirgate_bind_root_pwd"},
      {"missing base",
       [](Login_host &p) { p.assign("bind_base_dn", MISSING_BASE); }, "john-pw",
       "check dirgate_bind_base_dn: the directory has no entry '" +
           MISSING_BASE + "'"},
      {"wrong CA",
       [](Login_host &p) {
         // The CA file matters only for a TLS connection, so the server address moves to ldaps as
         // well.
         p.assign("server_host", directory_->ldaps_url());
         p.assign("ca_path", directory_->other_ca_file());
       },
       "john-pw", "dirgate_ca_path"},
      {"wrong user password", {}, "not-the-pw", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already started the plug-in, and this runs again on each pass, so start() and the
    // creation of john must both work repeatedly on one host object.
    ASSERT_TRUE(plugin.start());
    ASSERT_TRUE(plugin.create_account("john", ""));
    // The wrong-password case has no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(plugin);
    // Cleared after the setup, so the single line expected below can only come from the login that
    // follows.
    plugin.clear_log();
    EXPECT_FALSE(plugin.host().login("john", c.password).accepted);
    std::vector<std::string> lines = plugin.texts(15134);
    ASSERT_EQ(lines.size(), 1u);
    // With a wrong user password the settings are not at fault, so the line must not name any of
    // them.
    if (c.names.empty())
      EXPECT_EQ(lines[0].find("dirgate_"), std::string::npos) << lines[0];
    else
      EXPECT_NE(lines[0].find(c.names), std::string::npos) << lines[0];
  }
}

}  // namespace
