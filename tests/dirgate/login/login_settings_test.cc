// A login's settings: the account's authentication string read for the
// login, and the store's fields taken once.
#include "login_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config.h"
#include "variables.h"

using namespace dirgate;

namespace {

// One account name and authentication string with the three texts expected from them; an empty
// text means the string gives no such part.
struct Auth_case {
  const char *name;
  std::string auth_string;
  const char *dn;
  const char *search_filter;
  const char *group_mapping;
};

TEST(LoginSettings, AuthStringGivesDnFilterAndMappingWithTheNameEscaped) {
  // The name is cut at the @ and escaped separately for each use: "a,b@corp" with "+ou=P" gives
  // the DN uid=a\,b,ou=P but the filter uid=a,b, as a comma is special only in a DN. A "+" with
  // nothing after it adds no trailing comma.
  const Auth_case cases[] = {
      {"alice", "", "", "uid=alice", ""},
      {"alice@corp", "", "", "uid=alice", ""},
      {"a*)(b", "", "", "uid=a\\2a\\29\\28b", ""},
      {"alice", "cn=x,dc=y", "cn=x,dc=y", "uid=alice", ""},
      {"alice", "+ou=P,dc=y", "uid=alice,ou=P,dc=y", "uid=alice", ""},
      {"a,b@corp", "+ou=P", "uid=a\\,b,ou=P", "uid=a,b", ""},
      {"alice", "+", "uid=alice", "uid=alice", ""},
      {"alice", "#admins=dba", "", "uid=alice", "admins=dba"},
      {"alice", "+ou=P#g", "uid=alice,ou=P", "uid=alice", "g"},
      {"alice", "cn=x#", "cn=x", "uid=alice", ""},
  };
  for (const Auth_case &c : cases) {
    Account_lookup got = parse_auth_string(c.name, c.auth_string, "uid");
    EXPECT_EQ(got.dn, c.dn) << c.name << " / " << c.auth_string;
    EXPECT_EQ(got.search_filter, c.search_filter)
        << c.name << " / " << c.auth_string;
    EXPECT_EQ(got.group_mapping, c.group_mapping)
        << c.name << " / " << c.auth_string;
  }
}

TEST(LoginSettings, TakenOnceAndUnchangedByLaterAssignments) {
  Ldap_config config;
  config.set<Variable::user_search_attr>("uid");
  config.set<Variable::bind_base_dn>("dc=old");
  config.set<Variable::bind_root_dn>("cn=svc");
  config.set<Variable::bind_root_pwd>("secret");
  config.set<Variable::user_search_filter>("(&(mail={UN})(cn={UA}))");
  // The * needs escaping in a filter, and the domain makes {UN}, which keeps it, differ from {UA},
  // which drops it.
  const std::string name = "a*b@corp";
  // The length 15 (4 + 1 + 10) carries the text past the zero byte; without it the string would
  // end at "cn=x".
  const Login_settings settings =
      take_login_settings(config, name, std::string("cn=x\0tail#never", 15));
  // Assigned after the take, so settings that still referred to the store would show these values
  // below.
  config.set<Variable::bind_base_dn>("dc=new");
  config.set<Variable::bind_root_pwd>("other");

  EXPECT_EQ(settings.bind_base_dn, "dc=old");
  EXPECT_EQ(settings.service.dn, "cn=svc");
  EXPECT_EQ(settings.service.password.view(), "secret");
  // The string is the text up to its zero byte; the length the host gave
  // is kept for the log.
  EXPECT_TRUE(settings.given_auth_string);
  EXPECT_EQ(settings.auth_string, "cn=x");
  EXPECT_EQ(settings.auth_string_length, 15u);
  EXPECT_EQ(settings.account.dn, "cn=x");
  // The # lies behind the zero byte, so "never" is no mapping.
  EXPECT_EQ(settings.account.group_mapping, "");
  // The DBA's filter replaces (uid=<name>), its placeholders escaped.
  EXPECT_EQ(settings.account.search_filter, "(&(mail=a\\2ab@corp)(cn=a\\2ab))");

  const Login_settings none = take_login_settings(config, name, std::nullopt);
  EXPECT_FALSE(none.given_auth_string);
  EXPECT_EQ(none.bind_base_dn, "dc=new");
  // Base DN and service password changed between the two takes; only a difference in generation is
  // required, not a particular value.
  EXPECT_NE(none.service.generation, settings.service.generation);
}

}  // namespace
