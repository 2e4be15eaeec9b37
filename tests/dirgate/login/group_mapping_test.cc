// The mapping reader as one table of lists and group sets.
#include "group_mapping.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "log_server.h"

using namespace dirgate;

namespace {

struct Case {
  const char *list;
  std::set<std::string> groups;
  const char *want;  // account chosen
};

TEST(GroupMapping, ChoosesTheAccountOfTheFirstMatchingEntry) {
  const Case cases[] = {
      {"dba=admin,dev=developer", {"dev"}, "developer"},
      {"dba=admin,dev=developer", {"dba", "dev"}, "admin"},  // list order wins
      {"dev=developer,dba=admin", {"dba", "dev"}, "developer"},
      {"dba", {"dba"}, "dba"},
      {"dba,dev", {"dev"}, "dev"},
      {"dba=", {"dba"}, "dba"},  // empty account: same name as the group
      {"\"db admins\"=admin", {"db admins"}, "admin"},
      {"\"a,b\"=admin", {"a,b"}, "admin"},  // a quoted token keeps commas
      {"  \"dba\"  =  \"the admin\"  ", {"dba"}, "the admin"},
      {"\"dba\",dev=x", {"dba"}, "dba"},
      {"\"dba\",dev=x", {"dev"}, "x"},
      {"dba = admin",
       {"dba "},
       "admin"},  // trailing blank kept, leading skipped
      {"\tdba=admin", {"dba"}, "admin"},
      // An unquoted group runs to the next "=" anywhere ahead, commas included.
      {"dba,dev=admin", {"dba,dev"}, "admin"},
      // An unquoted account with empty text takes the rest of the line.
      {"dba=,dev=x", {"dba"}, "dev=x"},
      {"dba=,dev=x\nrest", {"dba"}, "dev=x"},
      {"dba\nmore", {"more"}, "more"},   // a group ends at the line end
      {"", {"zeta", "alpha"}, "alpha"},  // no list: the smallest group name
      {"", {}, ""},                      // no list, no group: own account
      {"Dba=admin,dba=low", {"dba"}, "low"},  // case-sensitive
  };
  Logger_server logger(0);
  for (const Case &c : cases) {
    std::string account = "stale";
    EXPECT_TRUE(map_groups(logger, c.list, c.groups, account).ok()) << c.list;
    EXPECT_EQ(account, c.want) << c.list;
  }
}

TEST(GroupMapping, RejectsListsWithoutAMatchOrMalformed) {
  const Case rejects[] = {
      {"dba=admin", {"dev"}, ""},       // runs past the last entry
      {"dba = admin", {"dba"}, ""},     // group is "dba " then
      {"\"dba=admin", {"dba"}, ""},     // no closing quote
      {"\"\"=admin", {""}, ""},         // empty quoted token
      {"\"dba\"x=admin", {"dba"}, ""},  // text after a quoted token
      {"dba=\"adm\"x", {"dba"}, ""},   {"   ", {"dba"}, ""},
      {"dba=admin,", {"dev"}, ""},
  };
  Logger_server logger(0);
  for (const Case &c : rejects) {
    std::string account = "stale";
    EXPECT_FALSE(map_groups(logger, c.list, c.groups, account).ok()) << c.list;
    EXPECT_EQ(account, "") << c.list;
  }
}

TEST(GroupMapping, EntryReaderWalksTheListEntryByEntry) {
  Logger_server logger(0);
  Mapping_reader reader("a=b, \"c d\" ,e=\"f\"");
  std::string group, account;
  ASSERT_TRUE(read_mapping_entry(logger, reader, group, account).ok());
  EXPECT_EQ(group, "a");
  EXPECT_EQ(account, "b");
  ASSERT_TRUE(read_mapping_entry(logger, reader, group, account).ok());
  EXPECT_EQ(group, "c d");
  EXPECT_EQ(account, "c d");
  ASSERT_TRUE(read_mapping_entry(logger, reader, group, account).ok());
  EXPECT_EQ(group, "e");
  EXPECT_EQ(account, "f");
  // The list ended.
  EXPECT_FALSE(read_mapping_entry(logger, reader, group, account).ok());
}

}  // namespace
