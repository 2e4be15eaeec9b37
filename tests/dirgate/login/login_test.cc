// Logins against a real slapd: every authentication-string form, escaping,
// groups and mapping, the pool, both methods, lifecycle and a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "login_fixture.h"
#include "pool.h"

namespace {

Local_directory *g_directory = nullptr;

class Directory_environment : public ::testing::Environment {
 public:
  void SetUp() override { g_directory = new Local_directory(); }
  void TearDown() override {
    delete g_directory;
    g_directory = nullptr;
  }
};
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new Directory_environment);

const std::string P = "ou=People,dc=example,dc=com";

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_directory->start_error.empty()) GTEST_SKIP() << g_directory->start_error;
    ASSERT_TRUE(g_directory->start());
    plugin.set_startup_option("server_host", "127.0.0.1");
    plugin.set_startup_option("server_port", std::to_string(g_directory->port));
    plugin.set_startup_option("bind_base_dn", g_directory->base_dn);
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("init_pool_size", "2");
    plugin.set_startup_option("max_pool_size", "4");
    plugin.set_startup_option("auth_method_name", "SIMPLE");
  }
  void TearDown() override { plugin.stop(); }

  Plugin_harness plugin;
};

struct Case {
  const char *what;
  const char *user;
  const char *password;
  std::string auth_string;
  bool accepted;
  std::string authenticated_as;  // when accepted
  std::string external_user;     // when accepted
};

void run_cases(Plugin_harness &plugin, const std::vector<Case> &cases, const char *method) {
  for (const Case &c : cases) {
    Login_outcome got = plugin.login(c.user, c.password, c.auth_string);
    EXPECT_EQ(got.accepted, c.accepted) << method << ": " << c.what;
    if (c.accepted && got.accepted) {
      EXPECT_EQ(got.authenticated_as, c.authenticated_as) << method << ": " << c.what;
      EXPECT_EQ(got.external_user, c.external_user) << method << ": " << c.what;
    }
  }
}

TEST_F(Login, EveryAuthenticationStringFormUnderBothMethods) {
  plugin.set_startup_option("group_search_filter", "(&(objectClass=posixGroup)(memberUid={UA}))");
  ASSERT_TRUE(plugin.start());
  const std::string john = "uid=john," + P;
  const std::vector<Case> cases = {
      {"searched, first group", "john", "john-pw", "", true, "dba", john},
      {"DN given", "john", "john-pw", john, true, "dba", john},
      {"+ suffix", "john", "john-pw", "+" + P, true, "dba", john},
      {"+ alone is a bare RDN", "john", "john-pw", "+", false, "", ""},
      {"mapping list", "john", "john-pw", "+" + P + "#dev=developer,dba=admin", true,
       "developer", john},
      {"searched with a list", "jane", "jane-pw", "#dba=admin,dev=developer", true, "developer",
       "uid=jane," + P},
      {"DN then a bare #", "john", "john-pw", john + "#", true, "dba", john},
      {"list without a found group", "jane", "jane-pw", "#dba=admin", false, "", ""},
      {"malformed list", "john", "john-pw", "#\"dba=admin", false, "", ""},
      {"name with a domain", "john@example.com", "john-pw", "", true, "dba", john},
      {"wrong password", "john", "nope", "", false, "", ""},
      {"wrong password, DN given", "john", "nope", john, false, "", ""},
      {"empty password", "john", "", "", false, "", ""},
      {"unknown user", "nobody", "x", "", false, "", ""},
      {"duplicate user", "dup", "dup-pw", "", false, "", ""},
      {"duplicate user, DN given", "dup", "dup-pw", "uid=dup," + P, true, "dup",
       "uid=dup," + P},
      {"no group: own account even with a list", "loner", "loner-pw", "#dba=admin", true,
       "loner", "uid=loner," + P},
      // The handle's size limit does not cut a search whose call gives none.
      {"more groups than the size limit", "many", "many-pw", "", true, "team1", "uid=many," + P},
      {"more groups, the last one mapped", "many", "many-pw", "#team6=six", true, "six",
       "uid=many," + P},
      {"escaped *", "st*r", "star-pw", "", true, "stars", "uid=st*r," + P},
      {"* does not act as a wildcard", "jo*", "john-pw", "", false, "", ""},
      {"escaped (", "par(en", "paren-pw", "", true, "par(en", "uid=par(en," + P},
      {"escaped \\", "back\\slash", "slash-pw", "", true, "back\\slash",
       "uid=back\\5Cslash," + P},
  };
  run_cases(plugin, cases, "SIMPLE");
  ASSERT_TRUE(plugin.assign("auth_method_name", "ad-forest"));
  run_cases(plugin, cases, "AD-FOREST");
}

TEST_F(Login, EmptyPasswordNeverReachesTheDirectory) {
  ASSERT_TRUE(plugin.start());
  plugin.clear_log();
  Login_outcome got = plugin.login("john", "", "uid=john," + P);
  EXPECT_FALSE(got.accepted);
  EXPECT_EQ(plugin.count(13447), 1);
  EXPECT_EQ(plugin.count(11800), 0);  // no bind refused by the server
}

TEST_F(Login, DuplicateUserIsRejectedWithItsOwnMessage) {
  ASSERT_TRUE(plugin.start());
  plugin.clear_log();
  EXPECT_FALSE(plugin.login("dup", "dup-pw", "").accepted);
  EXPECT_GE(plugin.count(11252), 1);
  EXPECT_EQ(plugin.count(13447), 0);  // stopped before any bind as the user
  EXPECT_EQ(plugin.count(15133), 0);
}

TEST_F(Login, GroupsByMemberDnAndFromMemberOf) {
  plugin.set_startup_option("group_search_filter", "(&(objectClass=group)(member={UD}))");
  ASSERT_TRUE(plugin.start());
  const std::string ann = "cn=Smith\\, Ann," + P;
  const std::string ann_found = "cn=Smith\\2C Ann," + P;  // as the directory writes it
  const std::string bob = "cn=Bob\\+Ray," + P;
  run_cases(plugin,
            {{"DN with a comma", "ann", "ann-pw", ann, true, "admins", ann},
             {"DN with a plus", "bob", "bob-pw", bob, true, "ops", bob},
             {"mapping picks list order", "ann", "ann-pw", ann + "#ops=operator,admins=admin",
              true, "operator", ann}},
            "member={UD}");
  ASSERT_TRUE(plugin.assign("group_search_attr", "{GA}memberOf"));
  ASSERT_TRUE(plugin.assign("group_search_filter", "(objectClass=*)"));
  run_cases(plugin,
            {{"memberOf values", "ann", "ann-pw", "", true, "admins", ann_found},
             {"memberOf with a list", "ann", "ann-pw", "#ops=operator", true, "operator", ann_found},
             {"memberOf, DN given", "ann", "ann-pw", ann + "#admins=admin", true, "admin", ann},
             // An entry that gives no group attribute at all fails the login.
             {"no memberOf value", "john", "john-pw", "", false, "", ""}},
            "{GA}memberOf");
  ASSERT_TRUE(plugin.assign("group_search_attr", ""));
  run_cases(plugin,
            {{"group search off", "ann", "ann-pw", "#ops=operator", true, "ann", ann_found}},
            "no group search");
}

TEST_F(Login, LongNamesAreCutInTheRecord) {
  ASSERT_TRUE(plugin.start());
  std::string parent = P;
  for (int i = 1; i <= 7; ++i)
    parent = "ou=Division number " + std::to_string(i) +
             " of a deeply nested organisation with long unit names," + parent;
  const std::string dn = "uid=longdn," + parent;
  ASSERT_GT(dn.size(), 511u);
  Login_outcome got = plugin.login("longdn", "long-pw", "");
  ASSERT_TRUE(got.accepted);
  EXPECT_EQ(got.external_user, dn.substr(0, 511));
  EXPECT_EQ(got.authenticated_as, "longdn");

  const std::string account(120, 'a');
  got = plugin.login("john", "john-pw", "#dba=" + account);
  ASSERT_TRUE(got.accepted);
  EXPECT_EQ(got.authenticated_as, account.substr(0, 96));
}

TEST_F(Login, PoolLendsReusesAndNeverWaits) {
  plugin.set_startup_option("init_pool_size", "1");
  plugin.set_startup_option("max_pool_size", "1");
  ASSERT_TRUE(plugin.start());
  EXPECT_EQ(plugin.live_count(), 1);
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.idle_count(), 1);

  // A login stuck on a frozen directory holds the only connection.
  g_directory->freeze();
  std::thread holder([&] { plugin.login("john", "john-pw", ""); });
  for (int i = 0; i < 500 && plugin.idle_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(plugin.idle_count(), 0);
  plugin.clear_log();
  EXPECT_FALSE(plugin.login("jane", "jane-pw", "").accepted);
  EXPECT_EQ(plugin.count(11774), 1);
  EXPECT_EQ(plugin.count(11740), 1);
  g_directory->thaw();
  holder.join();
  EXPECT_EQ(plugin.live_count(), plugin.idle_count());
}

TEST_F(Login, InitialSizeAboveTheCeilingAndPrivateConnections) {
  plugin.set_startup_option("init_pool_size", "3");
  plugin.set_startup_option("max_pool_size", "1");
  ASSERT_TRUE(plugin.start());
  EXPECT_EQ(plugin.idle_count(), 3);
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  // Back with more than init_size live? No: 3 live, init 3: kept.
  EXPECT_EQ(plugin.idle_count(), 3);

  ASSERT_TRUE(plugin.assign("max_pool_size", "0"));
  EXPECT_EQ(plugin.pool_state(), POOL_UNINITIALIZED);
  plugin.clear_log();
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "bad", "").accepted);
  EXPECT_EQ(plugin.count(11777), 2);  // private connections
  EXPECT_EQ(plugin.count(11778), 0);
  EXPECT_EQ(plugin.live_count(), 0);

  plugin.clear_log();
  ASSERT_TRUE(plugin.assign("max_pool_size", "0"));
  EXPECT_EQ(plugin.count(11751), 1);
  ASSERT_TRUE(plugin.assign("max_pool_size", "5"));
  EXPECT_EQ(plugin.count(11749), 1);
  EXPECT_EQ(plugin.pool_state(), POOL_READY);
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
}

TEST_F(Login, ConnectionOptionsReinitialiseThePoolAndReferralDoesNot) {
  ASSERT_TRUE(plugin.start());
  plugin.clear_log();
  ASSERT_TRUE(plugin.assign("referral", "ON"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 0);
  ASSERT_TRUE(plugin.assign("server_port", std::to_string(g_directory->port)));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 1);
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 1);
  ASSERT_TRUE(plugin.assign("tls", "OFF"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.count(11805), 2);
  EXPECT_EQ(plugin.live_count(), 2);
}

TEST_F(Login, StartsWithoutAHostAndServesOnceItIsSet) {
  plugin.set_startup_option("server_host", "");
  ASSERT_TRUE(plugin.start());
  EXPECT_FALSE(plugin.login("john", "john-pw", "").accepted);
  ASSERT_TRUE(plugin.assign("server_host", "127.0.0.1"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
}

TEST_F(Login, StartFailsOnAnUnreachableHostOrAnUnknownMethod) {
  plugin.set_startup_option("server_port", std::to_string(g_directory->port + 1 == 65536 ? 1 : g_directory->port + 1));
  plugin.set_startup_option("server_host", "127.0.0.1:1");
  EXPECT_FALSE(plugin.start());
  plugin.set_startup_option("server_host", "127.0.0.1");
  plugin.set_startup_option("server_port", std::to_string(g_directory->port));
  plugin.set_startup_option("auth_method_name", "KERBEROS");
  EXPECT_FALSE(plugin.start());
  plugin.set_startup_option("auth_method_name", "simple");
  EXPECT_TRUE(plugin.start());
  EXPECT_FALSE(plugin.assign("auth_method_name", "KERBEROS"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
}

TEST_F(Login, SeveralHostsAreTriedInOrder) {
  plugin.set_startup_option("server_host",
                            "127.0.0.1:1 127.0.0.1:" + std::to_string(g_directory->port));
  ASSERT_TRUE(plugin.start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  ASSERT_TRUE(plugin.assign("auth_method_name", "AD-FOREST"));
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "bad", "").accepted);
}

TEST_F(Login, RecoversAfterTheDirectoryRestarts) {
  ASSERT_TRUE(plugin.start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  g_directory->stop();
  ASSERT_TRUE(g_directory->start());
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_TRUE(plugin.login("jane", "jane-pw", "").accepted);
  EXPECT_FALSE(plugin.login("john", "bad", "").accepted);
  EXPECT_EQ(plugin.live_count(), plugin.idle_count());
}

TEST_F(Login, ConcurrentLoginsWhileVariablesChange) {
  plugin.set_startup_option("init_pool_size", "3");
  plugin.set_startup_option("max_pool_size", "8");
  ASSERT_TRUE(plugin.start());
  std::atomic<bool> wrong_accept{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        bool good = (t + i) % 3 != 0;
        Login_outcome got = plugin.login("john", good ? "john-pw" : "bad", "");
        if (got.accepted && !good) wrong_accept = true;
        if (got.accepted && got.external_user != "uid=john," + P) wrong_accept = true;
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
  EXPECT_TRUE(plugin.login("john", "john-pw", "").accepted);
  EXPECT_EQ(plugin.live_count(), plugin.idle_count());
  EXPECT_LE(plugin.idle_count(), 3);
  EXPECT_EQ(Plugin_harness::mutexes_held(), 0);
  EXPECT_GE(Plugin_harness::mutex_registrations(), 2);
}

}  // namespace
