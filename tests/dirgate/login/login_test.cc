// Logins through the stand-in host against the test directory: every
// authentication-string form, escaping, groups and mapping, the pool, both
// methods, failover, lifecycle, a restart of the directory and logins while
// the variables change. What the plug-in keeps inside (the pool's counts) is
// read from its error-log lines: 11787 per idle connection closed when the
// pool is destroyed, 11788/11789 per connection lent from the idle stack or
// newly opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

// BASE must stay above P: within one file such constants are initialised top to bottom, and P is
// built from BASE. The result is "ou=People,ou=Logins," followed by the directory's own base DN.
const std::string BASE = "ou=Logins," + Test_directory::base_dn();
const std::string P = "ou=People," + BASE;

class Login : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_login";
    options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif",
                          LOGIN_DATA_DIR "/escaped_groups.ldif",
                          LOGIN_DATA_DIR "/long_names.ldif"};
    start_directory(std::move(options));
  }

  void SetUp() override {
    Directory_suite::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it must be
    // looked at here before the directory's options are used.
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, false));
    // These values are only recorded now and read by start(), so a test may replace one first. The
    // last value for a name wins: PoolLendsReusesAndNeverWaits turns the "2" below into "1".
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("init_pool_size", "2");
    plugin.set_startup_option("max_pool_size", "4");
    plugin.set_startup_option("auth_method_name", "SIMPLE");
  }
  // Runs after a failed assertion too, so a test that ended early with the directory frozen does
  // not leave it frozen for the next test. directory_ is null when no directory could be started,
  // and stopping a host that was never started does nothing.
  void TearDown() override {
    plugin.stop();
    if (directory_ != nullptr) directory_->thaw();
  }

  // Hides the base function of the same name, hence the qualified call. The plug-in is gone
  // afterwards, so no login may follow; the host itself stays and can still be asked for its
  // locks.
  int idle_closed_by_uninstall() {
    return Directory_suite::idle_closed_by_uninstall(plugin);
  }

  // googletest builds a new fixture object for each test, so start-up options set by one test do
  // not reach another.
  Login_host plugin;
};

// One login and its expected result. The last two fields are not read when accepted is false, so
// such rows leave them empty.
struct Case {
  const char *what;
  const char *user;
  const char *password;
  std::string auth_string;
  bool accepted;
  std::string authenticated_as;  // when accepted
  std::string external_user;     // when accepted
};

// The login with three arguments re-creates the account each time, which lets one user appear in
// many rows with different authentication strings. The checks do not abort, so one bad row does
// not hide the others; method and what tell which row failed.
void run_cases(Login_host &plugin, const std::vector<Case> &cases,
               const char *method) {
  for (const Case &c : cases) {
    quarn::Login_result got = plugin.login(c.user, c.password, c.auth_string);
    EXPECT_EQ(got.accepted, c.accepted) << method << ": " << c.what;
    // The names mean something only for an accepted login; a wrong refusal or acceptance has
    // already been reported above.
    if (c.accepted && got.accepted) {
      EXPECT_EQ(got.authenticated_as, c.authenticated_as)
          << method << ": " << c.what;
      EXPECT_EQ(got.external_user, c.external_user) << method << ": " << c.what;
    }
  }
}

/* Every password of the test data ends in "-pw" (the root's is random), and
 * no DN, filter or name does: no log line may contain one. */
void expect_no_password_in_log(const Login_host &plugin,
                               const std::string &root_password) {
  // An empty log would pass unnoticed, so the caller also checks that login lines were written.
  // root_password must not be empty: an empty text is found at position 0 of every entry.
  for (const quarn::Log_entry &entry : plugin.log()) {
    EXPECT_EQ(entry.text.find("-pw"), std::string::npos)
        << entry.code << ": " << entry.text;
    EXPECT_EQ(entry.text.find(root_password), std::string::npos)
        << entry.code << ": " << entry.text;
  }
}

// Runs one table twice on the same running plug-in, with the method changed by SET GLOBAL in
// between. With a single server in the list both methods must give the same results.
TEST_F(Login, EveryAuthenticationStringFormUnderBothMethods) {
  plugin.set_startup_option("group_search_filter",
                            "(&(objectClass=posixGroup)(memberUid={UA}))");
  // Searches bind as the service account; its password must not be logged.
  plugin.set_startup_option("bind_root_dn", Test_directory::root_dn());
  plugin.set_startup_option("bind_root_pwd", directory_->root_password());
  ASSERT_TRUE(plugin.start());
  // Reading the variable gives a fixed mask in place of the password set two lines earlier.
  EXPECT_EQ(plugin.variable("bind_root_pwd"), "**********");
  const std::string john = "uid=john," + P;
  // Without a list the first group found becomes the account, so john is "dba". With
  // "#dev=developer,dba=admin" the order of the list decides, so the same john becomes
  // "developer". A list that matches none of the user's groups refuses the login (jane with
  // "#dba=admin"), but a user with no group at all keeps his own name. "+" puts the user's RDN
  // before the suffix: "+" and P give "uid=john," and P. The name "dup" fails only when it must be
  // searched; a given DN settles which entry is meant.
  const std::vector<Case> cases = {
      {"searched, first group", "john", "john-pw", "", true, "dba", john},
      {"DN given", "john", "john-pw", john, true, "dba", john},
      {"+ suffix", "john", "john-pw", "+" + P, true, "dba", john},
      {"+ alone is a bare RDN", "john", "john-pw", "+", false, "", ""},
      {"mapping list", "john", "john-pw", "+" + P + "#dev=developer,dba=admin",
       true, "developer", john},
      {"searched with a list", "jane", "jane-pw", "#dba=admin,dev=developer",
       true, "developer", "uid=jane," + P},
      {"DN then a bare #", "john", "john-pw", john + "#", true, "dba", john},
      {"list without a found group", "jane", "jane-pw", "#dba=admin", false, "",
       ""},
      {"malformed list", "john", "john-pw", "#\"dba=admin", false, "", ""},
      {"name with a domain", "john@example.com", "john-pw", "", true, "dba",
       john},
      {"wrong password", "john", "wrong-pw", "", false, "", ""},
      {"wrong password, DN given", "john", "wrong-pw", john, false, "", ""},
      {"empty password", "john", "", "", false, "", ""},
      {"unknown user", "nobody", "nobody-pw", "", false, "", ""},
      {"duplicate user", "dup", "dup-pw", "", false, "", ""},
      {"duplicate user, DN given", "dup", "dup-pw", "uid=dup," + P, true, "dup",
       "uid=dup," + P},
      {"no group: own account even with a list", "loner", "loner-pw",
       "#dba=admin", true, "loner", "uid=loner," + P},
      // The searches give no size limit of their own, so the handle's limit
      // of 5 entries does not cut the sixth group.
      {"more groups than the size limit", "many", "many-pw", "", true, "team1",
       "uid=many," + P},
      {"more groups, the last one mapped", "many", "many-pw", "#team6=six",
       true, "six", "uid=many," + P},
      {"escaped *", "st*r", "star-pw", "", true, "stars", "uid=st*r," + P},
      {"* does not act as a wildcard", "jo*", "john-pw", "", false, "", ""},
      {"escaped (", "par(en", "paren-pw", "", true, "par(en",
       "uid=par(en," + P},
      {"escaped \\", "back\\slash", "slash-pw", "", true, "back\\slash",
       "uid=back\\5Cslash," + P},
  };
  run_cases(plugin, cases, "SIMPLE");
  ASSERT_TRUE(plugin.assign("auth_method_name", "ad-forest"));
  // The method name is accepted in lower case and read back as it was assigned, not normalised.
  EXPECT_EQ(plugin.variable("auth_method_name"), "ad-forest");
  run_cases(plugin, cases, "AD-FOREST");
  // Has to come after both runs with no clear_log() between them, so that the lines of both
  // methods are examined.
  expect_no_password_in_log(plugin, directory_->root_password());
  // log_status 6 wrote every kind of line, the successful logins included.
  EXPECT_GT(plugin.count(15133), 0);
}

// In LDAP a simple bind with a DN and an empty password is an unauthenticated bind, which a server
// may answer with success. The refusal must therefore come from the plug-in. Giving the DN makes
// the password the only thing that can stop this login.
TEST_F(Login, EmptyPasswordNeverReachesTheDirectory) {
  ASSERT_TRUE(plugin.start());
  // Start-up writes log lines as well; clearing them makes the counts below belong to this one
  // login.
  plugin.clear_log();
  quarn::Login_result got = plugin.login("john", "", "uid=john," + P);
  EXPECT_FALSE(got.accepted);
  EXPECT_EQ(plugin.count(13447), 1);
  EXPECT_EQ(plugin.count(11800), 0);  // no bind refused by the server
}

TEST_F(Login, DuplicateUserIsRejectedWithItsOwnMessage) {
  ASSERT_TRUE(plugin.start());
  plugin.clear_log();
  EXPECT_FALSE(plugin.login("dup", "dup-pw", "").accepted);
  bool said_not_unique = false;
  // 11252 is a general number that also carries start-up messages, so counting it proves nothing
  // and the text has to be searched.
  for (const std::string &text : plugin.texts(11252))
    if (text.find("more than one entry") != std::string::npos)
      said_not_unique = true;
  EXPECT_TRUE(said_not_unique);
  EXPECT_EQ(plugin.count(13447), 0);  // stopped before any bind as the user
  EXPECT_EQ(plugin.count(15133), 0);
}

// {UD} puts the user's DN into the filter. These DNs contain a backslash, which is itself the
// escape character in a filter, so the groups are found only if the DN is escaped again for the
// filter.
TEST_F(Login, GroupsByMemberDnAndFromMemberOf) {
  plugin.set_startup_option("group_search_filter",
                            "(&(objectClass=group)(member={UD}))");
  ASSERT_TRUE(plugin.start());
  // The value holds one backslash: "cn=Smith\, Ann". external_user repeats the DN as the
  // authentication string wrote it, or as the directory returned it when the user was searched, so
  // the same entry is expected in two spellings.
  const std::string ann = "cn=Smith\\, Ann," + P;
  const std::string ann_found =
      "cn=Smith\\2C Ann," + P;  // as the directory writes it
  const std::string bob = "cn=Bob\\+Ray," + P;
  run_cases(plugin,
            {{"DN with a comma", "ann", "ann-pw", ann, true, "admins", ann},
             {"DN with a plus", "bob", "bob-pw", bob, true, "ops", bob},
             {"mapping picks list order", "ann", "ann-pw",
              ann + "#ops=operator,admins=admin", true, "operator", ann}},
            "member={UD}");
  // From here the groups come from the user's own entry instead of from group entries, so the
  // filter only has to match that entry. Both variables are changed before the next login, so no
  // login sees one without the other.
  ASSERT_TRUE(plugin.assign("group_search_attr", "{GA}memberOf"));
  ASSERT_TRUE(plugin.assign("group_search_filter", "(objectClass=*)"));
  run_cases(
      plugin,
      {{"memberOf values", "ann", "ann-pw", "", true, "admins", ann_found},
       {"memberOf with a list", "ann", "ann-pw", "#ops=operator", true,
        "operator", ann_found},
       {"memberOf, DN given", "ann", "ann-pw", ann + "#admins=admin", true,
        "admin", ann},
       // An entry that gives no group attribute at all fails the login.
       {"no memberOf value", "john", "john-pw", "", false, "", ""}},
      "{GA}memberOf");
  // An empty attribute switches the group search off, and the mapping list is then not applied:
  // "#ops=operator" gave "operator" above and now leaves "ann".
  ASSERT_TRUE(plugin.assign("group_search_attr", ""));
  run_cases(plugin,
            {{"group search off", "ann", "ann-pw", "#ops=operator", true, "ann",
              ann_found}},
            "no group search");
}

/* A group whose name must be escaped in a DN ("cn=Night\2C Shift") has the
 * same name whether it is read from the group's cn or from the user's
 * memberOf value, so one mapping list maps the same in both modes. */
TEST_F(Login, EscapedGroupNamesMapTheSameInBothModes) {
  plugin.set_startup_option("group_search_filter",
                            "(&(objectClass=group)(member={UD}))");
  ASSERT_TRUE(plugin.start());
  const std::string nora = "uid=nora," + P;
  // nora is in "Night, Shift" and "R+D"; N sorts before R, so the first is taken when there is no
  // list. The quotes are needed because a bare comma would end the list item. The same rows must
  // hold in both modes.
  const std::vector<Case> cases = {
      {"no list: first name in byte order", "nora", "nora-pw", "", true,
       "Night, Shift", nora},
      {"quoted name with a comma", "nora", "nora-pw", "#\"Night, Shift\"=ns",
       true, "ns", nora},
      {"name with a plus", "nora", "nora-pw", "#R+D=rd", true, "rd", nora},
      {"the escaped form names no group", "nora", "nora-pw",
       "#Night\\2C Shift=escaped", false, "", ""},
  };
  run_cases(plugin, cases, "cn of the groups");
  ASSERT_TRUE(plugin.assign("group_search_attr", "{GA}memberOf"));
  ASSERT_TRUE(plugin.assign("group_search_filter", "(objectClass=*)"));
  // Leaves only the memberOf logins in the log for the count below.
  plugin.clear_log();
  run_cases(plugin, cases, "{GA}memberOf");
  // Each group found is logged by its decoded name.
  int decoded = 0;
  for (const std::string &text : plugin.texts(11763)) {
    EXPECT_EQ(text.find("\\2C"), std::string::npos) << text;
    if (text.find("'Night, Shift'") != std::string::npos) ++decoded;
  }
  // Groups are looked up before the list is applied, so the refused login logs the name too: four
  // rows, four lines.
  EXPECT_EQ(decoded, static_cast<int>(cases.size()));
}

/* The host keeps the account a login proceeds as in 96 bytes and the
 * external user in 511: a longer name would be another account (or DN) once
 * cut, so the login is rejected, with a line naming the name's length. */
TEST_F(Login, ANameThatDoesNotFitTheRecordRejectsTheLogin) {
  plugin.set_startup_option("group_search_filter",
                            "(&(objectClass=posixGroup)(memberUid={UA}))");
  ASSERT_TRUE(plugin.start());
  // A DN of `size` bytes below `levels` units of 92-byte names
  // (long_names.ldif).
  auto dn_of = [](std::size_t size, int levels) {
    std::string parent = P;
    for (int i = 1; i <= levels; ++i) {
      std::string unit = "Level " + std::to_string(i) + " of long names ";
      unit.resize(92, 'l');
      parent.insert(0, "ou=" + unit + ",");
    }
    std::string value = "DN of " + std::to_string(size) + " bytes ";
    value.resize(size - 3 - 1 - parent.size(), 'x');
    return "cn=" + value + "," + parent;
  };
  struct Name_case {
    const char *what;
    const char *user;
    std::string auth_string;
    std::string account;  // the account the login ends with
    std::string dn;
    bool accepted;
    std::string length_named;  // when rejected: in the rejection line
  };
  const std::string john = "uid=john," + P;
  const std::vector<Name_case> cases = {
      {"listed account of 95", "john", "#dba=" + std::string(95, 'a'),
       std::string(95, 'a'), john, true, ""},
      {"listed account of 96", "john", "#dba=" + std::string(96, 'a'),
       std::string(96, 'a'), john, true, ""},
      {"listed account of 97", "john", "#dba=" + std::string(97, 'a'),
       std::string(97, 'a'), john, false, "is 97 bytes long"},
      // Two listed accounts that share their first 96 bytes stay apart.
      {"listed account of 97, another tail", "john",
       "#dba=" + std::string(96, 'a') + "-readonly",
       std::string(96, 'a') + "-readonly", john, false, "is 105 bytes long"},
      {"group name of 95", "name95", "", std::string(95, 'g'),
       "uid=name95," + P, true, ""},
      {"group name of 96", "name96", "", std::string(96, 'g'),
       "uid=name96," + P, true, ""},
      {"group name of 97", "name97", "", std::string(97, 'g'),
       "uid=name97," + P, false, "is 97 bytes long"},
      {"DN of 511", "dn511", "", "dn511", dn_of(511, 4), true, ""},
      {"DN of 600", "dn600", "", "dn600", dn_of(600, 5), false,
       "is 600 bytes long"},
  };
  for (const Name_case &c : cases) {
    // The host lets an accepted login proceed as another account only when
    // that account exists and the login's account holds a proxy grant on it.
    ASSERT_TRUE(plugin.create_account(c.user, c.auth_string)) << c.what;
    if (c.accepted && c.account != c.user) {
      for (const quarn::Statement_result &r :
           plugin.host().execute("CREATE USER '" + c.account +
                                 "' IDENTIFIED WITH dirgate; GRANT PROXY ON '" +
                                 c.account + "' TO '" + c.user + "'")) {
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
      }
    }
    plugin.clear_log();
    // Every password here is the user's name and "-pw".
    quarn::Login_result got = plugin.login(c.user, c.user + std::string("-pw"));
    EXPECT_EQ(got.accepted, c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(got.authenticated_as, c.account) << c.what;
      EXPECT_EQ(got.external_user, c.dn) << c.what;
      continue;
    }
    EXPECT_EQ(got.authenticated_as, "") << c.what;
    std::vector<std::string> rejected = plugin.texts(15134);
    ASSERT_EQ(rejected.size(), 1u) << c.what;
    EXPECT_NE(rejected[0].find("'" + (c.account != c.user ? c.account : c.dn) +
                               "' " + c.length_named),
              std::string::npos)
        << c.what << ": " << rejected[0];
    EXPECT_EQ(plugin.count(15133), 0) << c.what;
  }
}

TEST_F(Login, PoolLendsReusesAndNeverWaits) {
  plugin.set_startup_option("init_pool_size", "1");
  plugin.set_startup_option("max_pool_size", "1");
  ASSERT_TRUE(plugin.start());
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11788), 1);  // the idle connection, lent and back
  EXPECT_EQ(plugin.count(11789), 0);
  // Both accounts must exist before the directory is frozen: the login with two arguments creates
  // none and is the one that may run on several threads.
  ASSERT_TRUE(plugin.create_account("jane", ""));

  // A login stuck on a frozen directory holds the only connection.
  plugin.clear_log();
  directory_->freeze();
  std::thread holder([&] { plugin.login("john", "john-pw"); });
  // Waits up to 10 seconds (1000 times 10 ms) for the line that says the connection was lent.
  // Without it jane could borrow the only connection first and hang in the holder's place.
  for (int i = 0; i < 1000 && plugin.count(11788) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(plugin.count(11788), 1)
      << "the holder never borrowed the connection";
  // Runs while the directory is still frozen. A pool that waited for a free connection would block
  // here, since the thaw comes only afterwards.
  EXPECT_FALSE(plugin.login("jane", "jane-pw").accepted);
  EXPECT_EQ(plugin.count(11774), 1);  // every connection lent
  EXPECT_EQ(plugin.count(11740), 1);  // and this login gets none, at once
  // Must come before join(): the holder cannot finish its login while the directory is frozen.
  directory_->thaw();
  holder.join();
  EXPECT_EQ(idle_closed_by_uninstall(), 1);
}

// The pool opens init_pool_size connections even when the ceiling is lower, so 3 are open under a
// ceiling of 1. The test then takes the ceiling to 0, to 0 again and to 5, and follows the pool
// through the log.
TEST_F(Login, InitialSizeAboveTheCeilingAndPrivateConnections) {
  plugin.set_startup_option("init_pool_size", "3");
  plugin.set_startup_option("max_pool_size", "1");
  ASSERT_TRUE(plugin.start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);

  // 1 to 0: the three connections init opened (and the login gave back)
  // are closed, and logins open private connections.
  plugin.clear_log();
  ASSERT_TRUE(plugin.assign("max_pool_size", "0"));
  EXPECT_EQ(plugin.count(11750), 1);
  EXPECT_EQ(plugin.count(11787), 3);
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "wrong-pw", "").accepted);
  // One private connection per login, the refused one included.
  EXPECT_EQ(plugin.count(11777), 2);  // private connections
  EXPECT_EQ(plugin.count(11778), 0);  // none from the pool
  EXPECT_EQ(plugin.variable("max_pool_size"), "0");

  plugin.clear_log();
  // Setting 0 when there is no pool is reported under another number and closes nothing.
  ASSERT_TRUE(plugin.assign("max_pool_size", "0"));
  EXPECT_EQ(plugin.count(11751), 1);
  EXPECT_EQ(plugin.count(11787), 0);
  ASSERT_TRUE(plugin.assign("max_pool_size", "5"));
  EXPECT_EQ(plugin.count(11749), 1);
  EXPECT_EQ(plugin.count(11775), 0);
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11778), 1);
  EXPECT_EQ(plugin.count(11788), 1);
  // The new pool again holds init_pool_size connections, 3, and not the 5 its ceiling would allow.
  EXPECT_EQ(idle_closed_by_uninstall(), 3);
}

TEST_F(Login, LargeCeilingDestroyedByZero) {
  plugin.set_startup_option("max_pool_size", "1000");
  ASSERT_TRUE(plugin.start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  plugin.clear_log();
  ASSERT_TRUE(plugin.assign("max_pool_size", "0"));
  EXPECT_EQ(plugin.count(11750), 1);
  // Only the two connections of init_pool_size were open; the ceiling of 1000 opens none by
  // itself.
  EXPECT_EQ(plugin.count(11787), 2);
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(idle_closed_by_uninstall(), 0);  // no pool was started again
}

TEST_F(Login, ConnectionOptionsReinitialiseThePoolAndReferralDoesNot) {
  ASSERT_TRUE(plugin.start());
  plugin.clear_log();
  ASSERT_TRUE(plugin.assign("referral", "ON"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 0);
  // The values in force, assigned again: nothing to rebuild.
  ASSERT_TRUE(plugin.assign("server_port", std::to_string(directory_->port())));
  ASSERT_TRUE(plugin.assign("server_host", "127.0.0.1"));
  ASSERT_TRUE(plugin.assign("tls", "OFF"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 0);
  ASSERT_TRUE(plugin.assign("ca_path", directory_->ca_file()));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 1);
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 1);
  ASSERT_TRUE(plugin.assign("tls", "ON"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 2);
  // The rebuilt pool speaks StartTLS: its two connections, and the password
  // checker beside the one the login took.
  EXPECT_EQ(plugin.count(11747), 3);
  EXPECT_EQ(idle_closed_by_uninstall(), 2);  // init_pool_size, nothing more
}

TEST_F(Login, StartsWithoutAHostAndServesOnceItIsSet) {
  plugin.set_startup_option("server_host", "");
  ASSERT_TRUE(plugin.start());
  // The start says what to configure, in one sentence after the other.
  const std::string what_to_configure =
      "LDAP server host is not set and plug-in has not attempted to "
      "initialize LDAP connection pool. Before authentication, please "
      "configure LDAP server host and other LDAP variables.";
  bool said_not_set = false;
  bool said_what_to_configure = false;
  for (const std::string &text : plugin.texts(11252)) {
    if (text.find("LDAP server host is not set") != std::string::npos)
      said_not_set = true;
    if (text.find(what_to_configure) != std::string::npos)
      said_what_to_configure = true;
  }
  EXPECT_TRUE(said_not_set);
  EXPECT_TRUE(said_what_to_configure);
  EXPECT_FALSE(plugin.login("john", "john-pw", "").accepted);
  ASSERT_TRUE(plugin.assign("server_host", "127.0.0.1"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
}

TEST_F(Login, StartFailsOnAnUnknownMethod) {
  plugin.set_startup_option("auth_method_name", "KERBEROS");
  EXPECT_FALSE(plugin.start());
  bool said_failed = false;
  for (const std::string &text : plugin.texts(11252))
    if (text.find("Plug-in initialization has failed") != std::string::npos)
      said_failed = true;
  EXPECT_TRUE(said_failed);
  plugin.set_startup_option("auth_method_name", "simple");
  ASSERT_TRUE(plugin.start());
  EXPECT_FALSE(plugin.assign("auth_method_name", "KERBEROS"));
  EXPECT_EQ(plugin.variable("auth_method_name"), "simple");
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
}

/* A database server that starts while the directory is down keeps LDAP
 * logins: the plug-in starts, says when the pool is tried again, serves the
 * first login once the directory answers, and its back-off starts the
 * pool. An unreachable host and a wrong CA are the same case. */
TEST_F(Login, StartsDuringADirectoryOutageAndServesOnceItAnswers) {
  directory_->stop();
  ASSERT_TRUE(plugin.start());
  bool said_when = false;
  for (const std::string &text : plugin.texts(11252))
    if (text.find("LDAP connection pool could not be started") !=
            std::string::npos &&
        text.find("the next start is tried in 1 s") != std::string::npos)
      said_when = true;
  EXPECT_TRUE(said_when);
  EXPECT_FALSE(plugin.login("john", "john-pw", "").accepted);
  ASSERT_TRUE(directory_->start()) << directory_->error();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "wrong-pw", "").accepted);
  // Once its back-off has passed, a login starts the pool (bounded wait).
  bool pool_started = false;
  for (int i = 0; i < 100 && !pool_started; ++i) {
    plugin.clear_log();
    EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
    pool_started = plugin.count(11788) + plugin.count(11789) > 0;
    if (!pool_started) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(pool_started);

  plugin.set_startup_option("tls", "ON");
  plugin.set_startup_option("ca_path", directory_->other_ca_file());
  ASSERT_TRUE(plugin.start());
  EXPECT_FALSE(plugin.login("john", "john-pw", "").accepted);
  ASSERT_TRUE(plugin.assign("ca_path", directory_->ca_file()));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
}

/* An assignment of max_pool_size that reports success is in force, also
 * while the pool is down. */
TEST_F(Login, PoolCeilingIsInForceWhileThePoolIsDown) {
  directory_->stop();
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.assign("max_pool_size", "0"));
  EXPECT_EQ(plugin.variable("max_pool_size"), "0");
  EXPECT_EQ(plugin.count(11775), 0);
  ASSERT_TRUE(directory_->start()) << directory_->error();
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11778), 0);  // the pool is not asked
  EXPECT_EQ(plugin.count(11777), 1);  // the login's own connection
  ASSERT_TRUE(plugin.assign("max_pool_size", "3"));
  EXPECT_EQ(plugin.variable("max_pool_size"), "3");
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11788), 1);  // lent from the pool started at once
}

/* A DN template with no base DN: the bind proves the password; with no base
 * there is nothing to search groups under, and the login proceeds as its
 * account (groups from the user's own entry are still read). */
TEST_F(Login, DnTemplateWithoutABaseDnLogsInAsTheAccount) {
  plugin.set_startup_option("bind_base_dn", "");
  ASSERT_TRUE(plugin.start());
  quarn::Login_result got = plugin.login("john", "john-pw", "+" + P);
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.authenticated_as, "john");
  EXPECT_EQ(got.external_user, "uid=john," + P);
  bool said_no_search = false;
  for (const std::string &text : plugin.texts(11252))
    if (text.find("dirgate_bind_base_dn is empty: no group search") !=
        std::string::npos)
      said_no_search = true;
  EXPECT_TRUE(said_no_search);
  EXPECT_FALSE(plugin.login("john", "wrong-pw", "+" + P).accepted);
}

TEST_F(Login, SeveralHostsAreTriedInOrder) {
  // The hosts are separated by a space. Nothing is expected to listen on port 1, so a login
  // succeeds only if the plug-in goes on to the second address.
  plugin.set_startup_option(
      "server_host",
      "127.0.0.1:1 127.0.0.1:" + std::to_string(directory_->port()));
  ASSERT_TRUE(plugin.start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  ASSERT_TRUE(plugin.assign("auth_method_name", "AD-FOREST"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "wrong-pw", "").accepted);
}

/* AD-FOREST binds on each server of the list in turn until one accepts; a
 * second directory holds the same user with another password. SIMPLE binds
 * once, on the first server that answers. */
TEST_F(Login, AdForestBindsOnTheNextServerWhenOneRefuses) {
  // mkdtemp writes the real name over the six X's, so this must be a writable array and not a
  // pointer to a literal.
  char folder_template[] = "/tmp/dirgate-login-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string ldif = std::string(folder_template) + "/other.ldif";
  {
    // The inner block closes the stream, which writes the file out before the directory reads it.
    // Parents come before their children, and a blank line ends each entry.
    std::ofstream out(ldif);
    out << "dn: " << BASE << "\nobjectClass: organizationalUnit\nou: Logins\n\n"
        << "dn: " << P << "\nobjectClass: organizationalUnit\nou: People\n\n"
        << "dn: uid=john," << P
        << "\nobjectClass: inetOrgPerson\nuid: john\ncn: John\n"
        << "sn: Other\nuserPassword: other-pw\n";
  }
  Test_directory_options options;
  options.name = "dirgate_login_other";
  options.ldif_files = {ldif};
  Test_directory other(options);
  ASSERT_TRUE(other.start()) << other.error();
  // The second directory is not started again in this test, so its data file can go now. rmdir
  // removes only an empty folder, hence the file first.
  std::remove(ldif.c_str());
  rmdir(folder_template);

  // The server with the other password comes first: "john-pw" is refused there and accepted by the
  // second one, while "other-pw" succeeds at once.
  plugin.set_startup_option(
      "server_host", "127.0.0.1:" + std::to_string(other.port()) +
                         " 127.0.0.1:" + std::to_string(directory_->port()));
  plugin.set_startup_option("auth_method_name", "AD-FOREST");
  ASSERT_TRUE(plugin.start());
  const std::string john = "uid=john," + P;
  plugin.clear_log();
  quarn::Login_result got = plugin.login("john", "john-pw", "");
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.external_user, john);
  EXPECT_EQ(plugin.count(11800), 1);  // refused by the first server
  EXPECT_TRUE(plugin.login("john", "other-pw", "").accepted);
  EXPECT_TRUE(plugin.login("john", "john-pw", john).accepted);
  EXPECT_FALSE(plugin.login("john", "wrong-pw", "").accepted);

  // With SIMPLE the first server's answer is final, so "john-pw", accepted a moment ago, is now
  // refused.
  ASSERT_TRUE(plugin.assign("auth_method_name", "SIMPLE"));
  EXPECT_FALSE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_TRUE(plugin.login("john", "other-pw", "").accepted);
  // The second directory is a local object and ends with this function, before TearDown. Stopping
  // here lets the plug-in close its connections while that server still runs.
  plugin.stop();
}

TEST_F(Login, RecoversAfterTheDirectoryRestarts) {
  ASSERT_TRUE(plugin.start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  // The plug-in keeps running, so the connections idle in its pool are now dead. The next logins
  // must replace them without failing, and the count of 2 at the end shows that none was lost or
  // added.
  directory_->stop();
  ASSERT_TRUE(directory_->start()) << directory_->error();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_TRUE(plugin.login("jane", "jane-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "wrong-pw", "").accepted);
  EXPECT_EQ(idle_closed_by_uninstall(), 2);
}

TEST_F(Login, ConcurrentLoginsWhileVariablesChange) {
  plugin.set_startup_option("init_pool_size", "3");
  plugin.set_startup_option("max_pool_size", "8");
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("john", ""));
  std::atomic<bool> wrong_accept{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        bool good = (t + i) % 3 != 0;
        quarn::Login_result got =
            plugin.login("john", good ? "john-pw" : "wrong-pw");
        if (got.accepted && !good) wrong_accept = true;
        if (got.accepted && got.external_user != "uid=john," + P)
          wrong_accept = true;
        if (got.accepted) ++accepted;
      }
    });
  }
  std::thread admin([&] {
    const char *sizes[] = {"8", "0", "6", "8"};
    for (int i = 0; i < 4; ++i) {
      plugin.assign("log_status", i % 2 ? "6" : "4");
      plugin.assign("referral", i % 2 ? "ON" : "OFF");
      plugin.assign("max_pool_size", sizes[i]);
    }
  });
  for (auto &th : threads) th.join();
  admin.join();
  EXPECT_FALSE(wrong_accept.load());
  EXPECT_GT(accepted.load(), 0);
  EXPECT_TRUE(plugin.login("john", "john-pw").accepted);
  EXPECT_FALSE(plugin.login("john", "wrong-pw").accepted);
  EXPECT_EQ(plugin.host().held_locks(), 0);
  EXPECT_GE(plugin.host().lock_counts("pool_key").registered, 1);
  EXPECT_GE(plugin.host().lock_counts("pool_reinit_key").registered, 1);
  // Every connection came back: the destruction ends, and closes at most
  // max_pool_size idle connections (the pool keeps what a burst opened
  // until it has been idle for a while; more would mean connections kept
  // beyond the ceiling).
  int closed = idle_closed_by_uninstall();
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 8);
  EXPECT_EQ(plugin.host().held_locks(), 0);
}

}  // namespace
