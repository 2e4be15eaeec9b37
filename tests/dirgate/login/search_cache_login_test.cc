// Logins with dirgate_cache_ttl above 0, counted in the directory's own log:
// a returning user costs the directory only the bind, a wrong password is
// still refused by the directory and ends the kept answer, an unknown name
// is searched for once, and what ends the kept answers (their time, a group
// change seen only then, every assignment that changes the searches,
// UNINSTALL).
//
// The directory refuses anonymous searches, so a search skipped without a
// kept answer to stand for it fails the login instead of passing unnoticed.
#include <gtest/gtest.h>
#include <ldap.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "operation_log.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string ALICE = "uid=alice,ou=People," + BASE;
const std::string ADMINS = "cn=admins,ou=Groups," + BASE;

class Search_cache_login : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_search_cache";
    options.require_authentication = true;
    start_directory(std::move(options));
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure(plugin, "300");
  }

  static void configure(Login_host &host, const char *ttl) {
    host.set_startup_options(directory_options(BASE, true));
    host.set_startup_option("init_pool_size", "1");
    host.set_startup_option("max_pool_size", "1");
    host.set_startup_option("cache_ttl", ttl);
  }

  /* The dirgate_cache_* status variables, by name without the prefix. */
  static std::map<std::string, std::string> cache_status(Login_host &host) {
    std::map<std::string, std::string> values;
    quarn::Result_set rows =
        host.host().query("SHOW STATUS LIKE 'dirgate_cache%'");
    for (const std::vector<quarn::Cell> &row : rows.rows)
      values[row.at(0).value_or("").substr(std::string("dirgate_").size())] =
          row.at(1).value_or("NULL");
    return values;
  }

  /* Adds alice to cn=admins or takes her out of it, as the directory's
   * administrator. */
  static void set_alice_in_admins(bool member) {
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, directory_->url().c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string password = directory_->root_password();
    berval credentials{password.size(), password.data()};
    int rc = ldap_sasl_bind_s(ld, Test_directory::root_dn().c_str(),
                              LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                              nullptr);
    if (rc == LDAP_SUCCESS) {
      std::string value = ALICE;
      char *values[] = {value.data(), nullptr};
      char type[] = "member";
      LDAPMod mod{};
      mod.mod_op = member ? LDAP_MOD_ADD : LDAP_MOD_DELETE;
      mod.mod_type = type;
      mod.mod_values = values;
      LDAPMod *mods[] = {&mod, nullptr};
      rc = ldap_modify_ext_s(ld, ADMINS.c_str(), mods, nullptr, nullptr);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
  }

  Login_host plugin;
};

struct Count {
  int binds, searches, connections;
};

void expect_counts(const Operations &got, const Count &want,
                   const std::string &what) {
  EXPECT_EQ(got.binds, want.binds) << what;
  EXPECT_EQ(got.searches, want.searches) << what;
  EXPECT_EQ(got.connections, want.connections) << what;
  EXPECT_EQ(got.searches_after_user_bind, 0) << what;
}

/* What each kind of login costs the directory, by mode. */
struct Mode_case {
  const char *what;
  const char *method;
  const char *max_pool_size;
  Count cold;          // alice's first login: the searches are made
  Count warm;          // each later login of alice
  Count unknown_cold;  // a name without an entry, the first time
};

TEST_F(Search_cache_login, AReturningUserCostsOnlyTheBind) {
  const std::vector<Mode_case> cases = {
      // The pooled handle holds its service bind; the password checker
      // beside it makes the one bind.
      {"SIMPLE, pooled", "SIMPLE", "1", {1, 2, 0}, {1, 0, 0}, {0, 1, 0}},
      // A connection of the login's own is proved by a service bind.
      {"SIMPLE, own connection",
       "SIMPLE",
       "0",
       {2, 2, 1},
       {2, 0, 1},
       {1, 1, 1}},
      {"AD-FOREST", "AD-FOREST", "1", {2, 2, 1}, {2, 0, 1}, {1, 1, 1}},
  };
  constexpr int WARM_LOGINS = 20;
  for (const Mode_case &c : cases) {
    Login_host host;
    configure(host, "300");
    host.set_startup_option("auth_method_name", c.method);
    host.set_startup_option("max_pool_size", c.max_pool_size);
    ASSERT_TRUE(host.start()) << c.what;
    ASSERT_TRUE(host.create_account("alice", "")) << c.what;
    ASSERT_TRUE(host.create_account("nobody", "")) << c.what;
    // Bob's login opens what a first login opens (the pooled connection's
    // password checker), so that alice's counts show only her searches.
    ASSERT_TRUE(host.login("bob", "bob-pass", "").accepted) << c.what;
    Operation_log operations(directory_->log_file());
    std::string what = std::string(c.what) + ": ";

    quarn::Login_result first = host.login("alice", "alice-pass");
    EXPECT_TRUE(first.accepted) << c.what;
    EXPECT_EQ(first.authenticated_as, "admins") << c.what;
    expect_counts(operations.next(), c.cold, what + "first login");

    for (int i = 0; i < WARM_LOGINS; ++i) {
      quarn::Login_result warm = host.login("alice", "alice-pass");
      EXPECT_TRUE(warm.accepted) << c.what << " " << i;
      EXPECT_EQ(warm.authenticated_as, "admins") << c.what << " " << i;
      EXPECT_EQ(warm.external_user, ALICE) << c.what << " " << i;
    }
    Count warm_total{WARM_LOGINS * c.warm.binds, 0,
                     WARM_LOGINS * c.warm.connections};
    expect_counts(operations.next(), warm_total, what + "warm logins");

    EXPECT_FALSE(host.login("alice", "wrong-pass").accepted) << c.what;
    expect_counts(operations.next(), c.warm,
                  what + "a wrong password goes to the directory");
    EXPECT_TRUE(host.login("alice", "alice-pass").accepted) << c.what;
    expect_counts(operations.next(), c.cold,
                  what + "after a refused bind the next login searches");

    EXPECT_FALSE(host.login("nobody", "nobody-pass").accepted) << c.what;
    expect_counts(operations.next(), c.unknown_cold,
                  what + "an unknown name is searched for");
    EXPECT_FALSE(host.login("nobody", "nobody-pass").accepted) << c.what;
    expect_counts(operations.next(), {0, 0, 0},
                  what + "and then refused without the directory");

    std::map<std::string, std::string> status = cache_status(host);
    // Hits: the warm logins, the wrong password, the second unknown one.
    EXPECT_EQ(status["cache_hits"], std::to_string(WARM_LOGINS + 2)) << c.what;
    EXPECT_EQ(status["cache_misses"], "4") << c.what;  // bob's included
    EXPECT_EQ(status["cache_entries"], "3") << c.what;
  }
}

TEST_F(Search_cache_login, WithTheCacheOffEveryLoginSearches) {
  Login_host host;
  configure(host, "0");
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.create_account("alice", ""));
  ASSERT_TRUE(host.login("alice", "alice-pass").accepted);
  Operation_log operations(directory_->log_file());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(host.login("alice", "alice-pass").accepted);
  expect_counts(operations.next(), {3, 6, 0}, "three logins");
  std::map<std::string, std::string> status = cache_status(host);
  EXPECT_EQ(status["cache_hits"], "0");
  EXPECT_EQ(status["cache_misses"], "0");
  EXPECT_EQ(status["cache_entries"], "0");
}

TEST_F(Search_cache_login, AGroupChangeShowsOnceTheKeptAnswerHasEnded) {
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("alice", ""));
  ASSERT_EQ(plugin.login("alice", "alice-pass").authenticated_as, "admins");
  set_alice_in_admins(false);
  // Within the time (300 s) the kept groups decide.
  quarn::Login_result within = plugin.login("alice", "alice-pass");
  EXPECT_TRUE(within.accepted);
  EXPECT_EQ(within.authenticated_as, "admins");

  // A time of 2 s. Assigning it also ends what was kept.
  ASSERT_TRUE(plugin.assign("cache_ttl", "2"));
  EXPECT_EQ(plugin.login("alice", "alice-pass").authenticated_as, "developers");
  // The answer was kept for 2 s from a moment before now.
  auto kept_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  set_alice_in_admins(true);
  // Once the time has passed, the change shows.
  std::this_thread::sleep_until(kept_until);
  Operation_log operations(directory_->log_file());
  EXPECT_EQ(plugin.login("alice", "alice-pass").authenticated_as, "admins");
  EXPECT_EQ(operations.next().searches, 2);
}

/* An assignment before alice's third login, and whether it ends the kept
 * answer (the login then searches). Each assigns the value in force, so the
 * login is accepted either way. */
struct Assignment_case {
  const char *variable;
  std::string value;
  bool ends;
};

TEST_F(Search_cache_login, AssignmentsThatChangeTheSearchesEndTheKeptAnswers) {
  std::map<std::string, std::string> options = directory_options(BASE, true);
  const std::string filter =
      "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)("
      "member={UD})))";
  const std::vector<Assignment_case> cases = {
      {"server_host", options["server_host"], true},
      {"server_port", options["server_port"], true},
      {"bind_base_dn", BASE, true},
      {"bind_root_dn", options["bind_root_dn"], true},
      {"bind_root_pwd", options["bind_root_pwd"], true},
      {"user_search_attr", "uid", true},
      {"group_search_attr", "cn", true},
      {"group_search_filter", filter, true},
      {"user_search_filter", "", true},
      {"referral", "OFF", true},
      {"auth_method_name", "SIMPLE", true},
      {"tls", "OFF", true},
      {"ca_path", "", true},
      {"cache_ttl", "300", true},
      {"log_status", "2", false},
      {"init_pool_size", "1", false},
      {"max_pool_size", "1", false},
  };
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("alice", ""));
  Operation_log operations(directory_->log_file());
  for (const Assignment_case &c : cases) {
    ASSERT_TRUE(plugin.login("alice", "alice-pass").accepted) << c.variable;
    ASSERT_TRUE(plugin.login("alice", "alice-pass").accepted) << c.variable;
    operations.next();
    ASSERT_TRUE(plugin.assign(c.variable, c.value)) << c.variable;
    EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted) << c.variable;
    EXPECT_EQ(operations.next().searches, c.ends ? 2 : 0) << c.variable;
  }
  // UNINSTALL ends them too: the plug-in installed again searches.
  ASSERT_TRUE(plugin.login("alice", "alice-pass").accepted);
  ASSERT_TRUE(plugin.uninstall());
  ASSERT_TRUE(plugin.start());  // a new host: the account is made again
  ASSERT_TRUE(plugin.create_account("alice", ""));
  operations.next();
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
  EXPECT_EQ(operations.next().searches, 2) << "after UNINSTALL";
}

/* The threaded case runs as a test of its own, beside the others: its
 * directory logs to a file of its own, so that the others' counts of the
 * directory's operations see none of its logins. */
class Search_cache_threads : public Search_cache_login {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_search_cache_threads";
    options.require_authentication = true;
    start_directory(std::move(options));
  }
};

TEST_F(Search_cache_threads, ConcurrentLoginsShareTheKeptAnswers) {
  Login_host host;
  configure(host, "300");
  host.set_startup_option("init_pool_size", "4");
  host.set_startup_option("max_pool_size", "8");
  ASSERT_TRUE(host.start());
  const std::vector<std::pair<std::string, std::string>> users = {
      {"alice", "admins"}, {"bob", "developers"}, {"carol", "carol"}};
  for (const auto &[user, account] : users)
    ASSERT_TRUE(host.create_account(user, "")) << user;
  constexpr int THREADS = 8;
  constexpr int LOGINS = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LOGINS; ++i) {
        const auto &[user, account] = users[(t + i) % users.size()];
        quarn::Login_result got = host.login(user, user + "-pass");
        // A login that finds every pooled connection lent is refused: not
        // wrong, but it must not be accepted as anyone else.
        if (got.accepted && got.authenticated_as != account) ++wrong;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  std::map<std::string, std::string> status = cache_status(host);
  EXPECT_EQ(std::stoi(status["cache_hits"]) + std::stoi(status["cache_misses"]),
            THREADS * LOGINS);
  EXPECT_EQ(status["cache_entries"], "3");
}

}  // namespace
