// Whom the group search runs as, against a directory whose groups only
// authenticated readers may see (an access rule hides ou=Groups from
// anonymous ones, as many directories and every Active Directory do).
// Without a service account, a login on a connection of its own reads the
// groups bound as the user once the user's bind has succeeded; a pooled
// connection's searches stay anonymous, so its login finds no group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string ALICE = "uid=alice,ou=People," + BASE;
const std::string MAPPING = "#admins=admin_acct";

class Group_search_identity : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_group_search_identity";
    options.access_rules = {"access to dn.subtree=\"ou=Groups," + BASE +
                            "\" by users read by * none"};
    start_directory(std::move(options));
  }
};

struct Identity_case {
  const char *what;
  const char *method;
  const char *max_pool_size;
  bool service_account;
  std::string auth_string;
  const char *password;
  const char *authenticated_as;  // null: rejected
  bool read_as_user;             // the log says the groups were read as alice
};

TEST_F(Group_search_identity,
       WithoutAServiceAccountOnlyAnOwnConnectionReadsAsTheUser) {
  const std::vector<Identity_case> cases = {
      {"own connection, DN given", "SIMPLE", "0", false, ALICE + MAPPING,
       "alice-pass", "admin_acct", true},
      {"own connection, user searched", "SIMPLE", "0", false, MAPPING,
       "alice-pass", "admin_acct", true},
      {"own connection, wrong password: no group is read", "SIMPLE", "0", false,
       ALICE + MAPPING, "wrong-pass", nullptr, false},
      {"AD-FOREST, DN given", "AD-FOREST", "1", false, ALICE + MAPPING,
       "alice-pass", "admin_acct", true},
      {"pooled: searched anonymously, the groups stay hidden", "SIMPLE", "1",
       false, ALICE + MAPPING, "alice-pass", "alice", false},
      {"pooled with a service account: searched as it", "SIMPLE", "1", true,
       ALICE + MAPPING, "alice-pass", "admin_acct", false},
  };
  for (const Identity_case &c : cases) {
    Login_host plugin;
    plugin.set_startup_options(directory_options(BASE, c.service_account));
    plugin.set_startup_option("auth_method_name", c.method);
    plugin.set_startup_option("max_pool_size", c.max_pool_size);
    plugin.set_startup_option("init_pool_size", "1");
    plugin.set_startup_option("log_status", "6");
    ASSERT_TRUE(plugin.start()) << c.what;
    // The account the mapping names exists, as a login may proceed only as
    // an account that does.
    ASSERT_TRUE(plugin.create_account("admin_acct", "")) << c.what;
    quarn::Login_result got = plugin.login("alice", c.password, c.auth_string);
    EXPECT_EQ(got.accepted, c.authenticated_as != nullptr) << c.what;
    EXPECT_EQ(got.authenticated_as,
              c.authenticated_as != nullptr ? c.authenticated_as : "")
        << c.what;
    bool read_as_user = false;
    for (const std::string &text : plugin.texts(11252))
      if (text.find("the group search runs bound as the user '" + ALICE +
                    "'") != std::string::npos)
        read_as_user = true;
    EXPECT_EQ(read_as_user, c.read_as_user) << c.what;
  }
}

}  // namespace
