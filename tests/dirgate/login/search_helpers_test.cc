// The escaping helpers and group names taken from DNs.
#include <gtest/gtest.h>

#include <string>

#include "search.h"

using namespace dirgate;

namespace {

// Plain table-driven checks of string helpers, with no directory or host behind them. The two
// escape helpers rewrite their argument in place, so the loops copy the table's input first and
// keep the original for the failure message. The later tests cover the step from a login name to a
// finished filter, the check of a filter's form, and the group name read from a DN.
struct Text_case {
  std::string in;
  std::string want;
};

// The NUL case gives its length, 5, because a string built from the bare literal would end at the
// NUL and the byte would never reach the helper.
TEST(SearchHelpers, FilterEscapingCoversEverySpecialCharacter) {
  const Text_case cases[] = {
      {"john", "john"},
      {"*", "\\2a"},
      {"a(b)c", "a\\28b\\29c"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"uid=a\\,b,dc=x", "uid=a\\5c,b,dc=x"},
  };
  for (const Text_case &c : cases) {
    std::string v = c.in;
    escape_filter_value(v);
    EXPECT_EQ(v, c.want) << c.in;
  }
}

// Position matters for two characters: a # is escaped at the start but left alone in "mid#dle",
// and the spaces of " both " are escaped at its two ends.
TEST(SearchHelpers, RdnEscapingKeepsTheValueOneRdn) {
  const Text_case cases[] = {
      {"john", "john"},
      {"a,b", "a\\,b"},
      {"a+b", "a\\+b"},
      {"x=y;z", "x\\=y\\;z"},
      {"<\"\\>", "\\<\\\"\\\\\\>"},
      {"#lead", "\\#lead"},
      {" both ", "\\ both\\ "},
      {"mid#dle", "mid#dle"},
  };
  for (const Text_case &c : cases) {
    std::string v = c.in;
    escape_rdn_value(v);
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(SearchHelpers, NameBeforeAtAndFilledFilters) {
  EXPECT_EQ(name_before_at("john@example.com"), "john");
  EXPECT_EQ(name_before_at("john"), "john");
  EXPECT_EQ(name_before_at("@x"), "");
  EXPECT_EQ(name_before_at(nullptr), "");

  // Every placeholder, each time it stands; a value put in is not read
  // again, so a login name holding a placeholder's text stays that text.
  Filter_values values = filter_values("b*b@{UD}", "cn=B (x)");
  // The name is cut at the @ and then escaped: "b*b@{UD}" gives "b*b", which becomes b\2ab.
  EXPECT_EQ(values.ua, "b\\2ab");
  EXPECT_EQ(fill_filter("(|(a={UA})(b={UA})(n={UN})(d={UD}))", values),
            "(|(a=b\\2ab)(b=b\\2ab)(n=b\\2ab@{UD})(d=cn=B \\28x\\29))");
  EXPECT_EQ(fill_filter("(cn=*)", values), "(cn=*)");
  EXPECT_EQ(fill_filter("{UA", values), "{UA");

  struct Filter {
    const char *text;
    bool refused;
  };
  const Filter filters[] = {
      {"(|(uid={UA})(mail={UN}))", false},
      {"(&(objectClass=person)(!(employeeType=disabled))(uid={UA}))", false},
      {"(userAccountControl:1.2.840.113556.1.4.803:=2)", false},
      {"uid={UA}", false},
      {"(uid={UA}", true},
      {"(|(uid={UA})(mail={UN})", true},
      {"(&)(uid=x))", true},
  };
  // Balance alone decides these cases: "uid={UA}" passes without parentheses, while "(&)(uid=x))"
  // is refused for closing one more than it opened.
  for (const Filter &f : filters)
    EXPECT_EQ(!check_search_filter(f.text).ok(), f.refused) << f.text;
}

TEST(SearchHelpers, GroupNameIsTheFirstRdnValue) {
  struct Case {
    const char *value;
    bool failed;
    const char *want;
  };
  const Case cases[] = {
      {"CN=dba,OU=Groups,DC=example,DC=com", false, "dba"},
      {"cn=Admins", false, "Admins"},
      {"cn=db admins,dc=x", false, "db admins"},
      {"plainname", false, "plainname"},
      {"", true, ""},
      {nullptr, true, ""},
  };
  for (const Case &c : cases) {
    // The old content shows that a failed call empties the name instead of leaving what the caller
    // had there.
    std::string name = "stale";
    EXPECT_EQ(!group_from_dn(c.value, name).ok(), c.failed)
        << (c.value ? c.value : "null");
    EXPECT_EQ(name, c.want) << (c.value ? c.value : "null");
  }
}

}  // namespace
