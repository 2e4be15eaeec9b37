// The directory operations of a login, as the directory's own log shows
// them: the test directory logs every operation (slapd's stats level), and
// the binds, searches and connections it received for each login are
// counted.
//
// A pooled login makes three: the user search and the group search on a
// handle that stays bound as the service account, and the user's bind on
// the connection's password checker beside it. Groups read from the user's
// entry with a filter the entry alone decides come with the user search:
// two. A login on a connection of its own makes four (the service bind that
// proves the connection, the user search, the group search, the user's bind
// last). The service bind a pooled handle holds is not sent again while it
// is sound: a changed service DN or password and a failed search make the
// next login bind as the service account again; a user's bind, refused or
// not, never touches it. With a service account, as here, no connection is
// ever searched on after a user's bind on it, and the user's own bind is
// never skipped.
//
// The directory refuses anonymous searches, so a search run without the
// service bind it needs fails the login instead of passing unnoticed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "operation_log.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string READER_DN = "cn=reader," + BASE;

class Bind_reuse : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_bind_reuse";
    options.require_authentication = true;
    start_directory(std::move(options));
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure(plugin);
  }

  void configure(Login_host &host) const {
    host.set_startup_options(directory_options(BASE, true));
    host.set_startup_option("log_status", "6");
    // One connection: every login runs on the one the last login left.
    host.set_startup_option("init_pool_size", "1");
    host.set_startup_option("max_pool_size", "1");
  }

  int skipped_binds() const {
    int skipped = 0;
    for (const std::string &text : plugin.texts(11252))
      if (text.find("the bind is skipped") != std::string::npos) ++skipped;
    return skipped;
  }

  Login_host plugin;
};

struct Step {
  const char *what;
  /* Assigned before the login; null: nothing. */
  const char *variable;
  std::string value;
  const char *password;  // alice's login
  bool accepted;
  int binds;
  int searches;
  int service_binds_skipped;  // "the bind is skipped" lines
};

TEST_F(Bind_reuse, APooledLoginSkipsOnlyTheServiceBindItStillHolds) {
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("alice", ""));
  const std::string &root_password = directory_->root_password();
  // The user search and the group search each find the service bind held
  // (two skipped binds); the one bind sent is the user's.
  const std::vector<Step> steps = {
      {"first login: the pool's start proved the connection with the "
       "service bind, which both searches keep",
       nullptr, "", "alice-pass", true, 1, 2, 2},
      {"next login: the same", nullptr, "", "alice-pass", true, 1, 2, 2},
      {"the service password in force assigned again", "bind_root_pwd",
       root_password, "alice-pass", true, 1, 2, 2},
      {"a changed service password is bound (and refused)", "bind_root_pwd",
       "not-the-password", "alice-pass", false, 1, 0, 0},
      {"the right service password is bound again", "bind_root_pwd",
       root_password, "alice-pass", true, 2, 2, 1},
      {"a wrong user password is still refused", nullptr, "", "wrong-pass",
       false, 1, 1, 1},
      {"a refused user bind leaves the searches' service bind in place",
       nullptr, "", "alice-pass", true, 1, 2, 2},
      {"a changed service DN is bound (and refused)", "bind_root_dn", READER_DN,
       "alice-pass", false, 1, 0, 0},
      {"the other service account with its password", "bind_root_pwd",
       "reader-pass", "alice-pass", true, 2, 2, 1},
      {"the other service account's bind is kept", nullptr, "", "alice-pass",
       true, 1, 2, 2},
      {"a failed search", "bind_base_dn", "ou=Nowhere," + BASE, "alice-pass",
       false, 0, 1, 1},
      {"after a failed search the service account binds", "bind_base_dn", BASE,
       "alice-pass", true, 2, 2, 1},
      {"groups from the user's entry, filtered by the directory: searched "
       "as the service account",
       "group_search_attr", "{GA}memberOf", "alice-pass", true, 1, 2, 2},
      {"groups from the user's entry with (memberOf=*): the user search "
       "brings them",
       "group_search_filter", "(memberOf=*)", "alice-pass", true, 1, 1, 1},
  };
  Operation_log operations(directory_->log_file());
  for (const Step &step : steps) {
    if (step.variable != nullptr) {
      ASSERT_TRUE(plugin.assign(step.variable, step.value)) << step.what;
    }
    plugin.clear_log();
    EXPECT_EQ(plugin.login("alice", step.password).accepted, step.accepted)
        << step.what;
    Operations got = operations.next();
    EXPECT_EQ(got.binds, step.binds) << step.what;
    EXPECT_EQ(got.searches, step.searches) << step.what;
    EXPECT_EQ(got.searches_after_user_bind, 0) << step.what;
    EXPECT_EQ(skipped_binds(), step.service_binds_skipped) << step.what;
  }
}

/* Operations per login by mode, after a first login has warmed the pool:
 * a pooled login opens no connection, one of its own opens one. */
struct Mode_case {
  const char *what;
  const char *method;
  const char *max_pool_size;
  const char *group_search_attr;
  const char *group_search_filter;  // null: the default
  std::string auth_string;
  const char *password;
  bool accepted;
  int binds;
  int searches;
  int connections;
};

TEST_F(Bind_reuse, EachModeMakesItsNumberOfOperations) {
  const std::string alice = "uid=alice,ou=People," + BASE;
  const std::vector<Mode_case> cases = {
      {"pooled: search, bind, group search", "SIMPLE", "1", "cn", nullptr, "",
       "alice-pass", true, 1, 2, 0},
      {"pooled, {GA} told by the entry: search, bind", "SIMPLE", "1",
       "{GA}memberOf", "(memberOf=*)", "", "alice-pass", true, 1, 1, 0},
      {"pooled, DN given: bind, group search", "SIMPLE", "1", "cn", nullptr,
       alice, "alice-pass", true, 1, 1, 0},
      {"pooled, wrong password: search, bind", "SIMPLE", "1", "cn", nullptr, "",
       "wrong-pass", false, 1, 1, 0},
      {"own: service bind, search, group search, bind", "SIMPLE", "0", "cn",
       nullptr, "", "alice-pass", true, 2, 2, 1},
      {"own, {GA} told by the entry: service bind, search, bind", "SIMPLE", "0",
       "{GA}memberOf", "(objectClass=*)", "", "alice-pass", true, 2, 1, 1},
      {"own, wrong password: the groups are read, then the bind refused",
       "SIMPLE", "0", "cn", nullptr, "", "wrong-pass", false, 2, 2, 1},
      {"AD-FOREST: service bind, search, group search, bind", "AD-FOREST", "1",
       "cn", nullptr, "", "alice-pass", true, 2, 2, 1},
      {"AD-FOREST, DN given: service bind, group search, bind", "AD-FOREST",
       "1", "cn", nullptr, alice, "alice-pass", true, 2, 1, 1},
  };
  for (const Mode_case &c : cases) {
    Login_host host;
    configure(host);
    host.set_startup_option("auth_method_name", c.method);
    host.set_startup_option("max_pool_size", c.max_pool_size);
    host.set_startup_option("group_search_attr", c.group_search_attr);
    if (c.group_search_filter != nullptr)
      host.set_startup_option("group_search_filter", c.group_search_filter);
    ASSERT_TRUE(host.start()) << c.what;
    ASSERT_TRUE(host.create_account("alice", c.auth_string)) << c.what;
    ASSERT_TRUE(host.login("alice", "alice-pass").accepted) << c.what;
    Operation_log operations(directory_->log_file());
    EXPECT_EQ(host.login("alice", c.password).accepted, c.accepted) << c.what;
    Operations got = operations.next();
    EXPECT_EQ(got.binds, c.binds) << c.what;
    EXPECT_EQ(got.searches, c.searches) << c.what;
    EXPECT_EQ(got.connections, c.connections) << c.what;
    EXPECT_EQ(got.searches_after_user_bind, 0) << c.what;
  }
}

}  // namespace
