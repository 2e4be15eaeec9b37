// The user search filter (dirgate_user_search_filter) against the test
// directory: logins by user name or by e-mail address, entries kept out by
// the filter, login names holding filter syntax or bytes above 0x7F, two
// entries for one name, and filters refused when they are set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

// Logs in through the plug-in under different search filters and compares the verdict and the DN
// reported for the user. The directory is shared by the suite, and each test starts its own
// plug-in. Filters are then changed by assignment while it runs, so a new filter must count from
// the next login on, without a restart.
const std::string BASE = "ou=Filtered," + Test_directory::base_dn();

class User_filter : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    start_directory("dirgate_user_filter",
                    {LOGIN_DATA_DIR "/user_filter.ldif"});
  }

  void SetUp() override {
    Directory_suite::SetUp();
    // The base SetUp may have skipped or failed, and returning from it does not end this one.
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, false));
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("group_search_attr", "");
  }

  Login_host plugin;
};

// The DN part is null for logins that must fail, so it may be read only when a case is accepted.
struct Case {
  const char *login;
  const char *password;
  bool accepted;
  const char *dn;  // uid=<dn>,ou=Filtered,...; when accepted
};

TEST_F(User_filter, FindsWhatTheFilterSaysAndNothingMore) {
  // Uses the whole login name in both places, so an address matches by mail and a plain name by
  // uid.
  const std::string user_or_mail = "(|(uid={UN})(mail={UN}))";
  const std::string people_enabled =
      "(&(objectClass=person)(!(employeeType=disabled))(uid={UA}))";
  struct Table {
    std::string filter;
    std::vector<Case> cases;
  };
  // "test\31" would mean test1 if its backslash reached the filter unescaped, as 31 is the hex
  // code of "1". The names with parentheses would add conditions of their own in the same way. The
  // dis entry gets in under the first filter and is kept out by the second.
  const std::vector<Table> tables = {
      {user_or_mail,
       {{"test1", "test1-pw", true, "test1"},
        {"test2@example.net", "test2-pw", true, "test2"},
        {"test2@example.net", "wrong-pw", false, nullptr},
        {"test1@example.net", "test2-pw", false, nullptr},
        {"*", "test1-pw", false, nullptr},
        {"test1)(uid=*", "test1-pw", false, nullptr},
        {"*)(|(uid=*", "test1-pw", false, nullptr},
        {"test\\31", "test1-pw", false, nullptr},
        {"j\xc3\xbcrgen", "j\xc3\xbcrgen-pw", true, "j\xc3\xbcrgen"},
        {"dis", "dis-pw", true, "dis"}}},
      {people_enabled,
       {{"test1", "test1-pw", true, "test1"},
        {"test1@anywhere.example", "test1-pw", true, "test1"},
        {"test2@example.net", "test2-pw", true, "test2"},
        {"dis", "dis-pw", false, nullptr},
        {"svc", "svc-pw", false, nullptr},
        {"*", "test1-pw", false, nullptr}}},
      // Without a filter the name up to its "@" is matched against uid.
      {"",
       {{"test2@example.net", "test2-pw", true, "test2"},
        {"svc", "svc-pw", true, "svc"}}},
  };
  ASSERT_TRUE(plugin.start());
  for (const Table &table : tables) {
    ASSERT_TRUE(plugin.assign("user_search_filter", table.filter))
        << table.filter;
    for (const Case &c : table.cases) {
      quarn::Login_result got = plugin.login(c.login, c.password, "");
      EXPECT_EQ(got.accepted, c.accepted)
          << table.filter << ": " << c.login << " / " << c.password;
      // Both sides are asked, so a wrongly refused login gives one failure and not a second one
      // about its empty user.
      if (c.accepted && got.accepted) {
        EXPECT_EQ(got.external_user, std::string("uid=") + c.dn + "," + BASE)
            << table.filter << ": " << c.login;
      }
    }
  }
}

TEST_F(User_filter, TwoEntriesRejectAndABadFilterIsRefusedWhenSet) {
  ASSERT_TRUE(plugin.start());
  // For test2 this matches its own uid and also the entry with the fixed mail address, so even the
  // right password must be rejected.
  ASSERT_TRUE(plugin.assign("user_search_filter",
                            "(|(uid={UA})(mail=test1@example.net))"));
  plugin.clear_log();
  EXPECT_FALSE(plugin.login("test2", "test2-pw", "").accepted);
  EXPECT_EQ(plugin.texts(15134).size(), 1u);
  EXPECT_NE(plugin.texts(15134).at(0).find("more than one directory entry"),
            std::string::npos);

  for (const char *bad :
       {"(uid={UA}", "(|(uid={UA})(mail={UN})", "(&)(x=y))"}) {
    // A refused assignment must leave the earlier filter in force, not an empty one.
    EXPECT_FALSE(plugin.assign("user_search_filter", bad)) << bad;
    EXPECT_EQ(plugin.variable("user_search_filter"),
              "(|(uid={UA})(mail=test1@example.net))")
        << bad;
  }
  // An empty filter is allowed and brings back the match on uid, so the login refused above now
  // succeeds.
  EXPECT_TRUE(plugin.assign("user_search_filter", ""));
  EXPECT_TRUE(plugin.login("test2", "test2-pw", "").accepted);
}

}  // namespace
