// Group names taken from DN values ("{GA}" mode): the first RDN's value with
// the DN's escapes undone, so that it equals the group's own cn as the search
// under the base reads it.
#include <gtest/gtest.h>

#include <string>

#include "search.h"

using namespace dirgate;

namespace {

TEST(GroupName, IsTheUnescapedValueOfTheFirstRdn) {
  struct Case {
    const char *value;
    std::string want;
  };
  const Case cases[] = {
      {"cn=Night\\2C Shift,ou=Groups,dc=example,dc=com", "Night, Shift"},
      {"CN=Night\\, Shift,DC=example", "Night, Shift"},
      {"cn=Smith\\+Jones,ou=x", "Smith+Jones"},
      {"cn=\\23hash,dc=x", "#hash"},
      {"cn=\\ lead,dc=x", " lead"},
      {"cn=caf\\C3\\A9,dc=x", "caf\xC3\xA9"},
      {"cn=a+sn=b,dc=x", "a"},  // the first value of a multi-valued RDN
      {"cn=a\\00b,dc=x", "a"},  // cut at a zero byte, as entry values
      {"cn=#04024869,dc=x", "#04024869"},  // hexadecimal form kept
      {"cn=,dc=x", ""},                    // empty: the caller finds no group
      // Not a DN: the whole value, escapes and all.
      {"Night\\2C Shift", "Night\\2C Shift"},
      {"cn=a,,dc=x", "cn=a,,dc=x"},
      {"cn=x\\", "cn=x\\"},
      {"=x", "=x"},
  };
  for (const Case &c : cases) {
    std::string name = "stale";
    EXPECT_TRUE(group_from_dn(c.value, name).ok()) << c.value;
    EXPECT_EQ(name, c.want) << c.value;
  }
}

}  // namespace
