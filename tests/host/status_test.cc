// SHOW [GLOBAL] STATUS: the status variables of the installed plug-ins, read
// when the statement runs, proved with the sample plug-ins.
#include <gmock/gmock.h>

#include "host_fixture.h"

using ::testing::HasSubstr;

namespace {

using Rows = std::vector<std::vector<quarn::Cell>>;

class Status_test : public Host_fixture {
 protected:
  // Some tests need status variables from two plug-ins at once, to see them merged into one sorted
  // list and withdrawn separately.
  void install_both() {
    install_sample();
    host->query("INSTALL PLUGIN host_sample_auth SONAME 'host_sample.so'");
  }
  // Keeps the order of the rows, so comparing the result also checks the sorting. The name cell is
  // dereferenced unchecked, which needs a name that is not NULL.
  std::vector<std::string> names(const std::string &show) {
    std::vector<std::string> out;
    for (const auto &row : host->query(show).rows) out.push_back(*row[0]);
    return out;
  }
  // The name is used as a LIKE pattern, in which each underscore matches any one character. No
  // match and more than one match both give "<missing>", while a NULL value gives "<NULL>", so
  // neither passes for an empty value.
  std::string status(const std::string &name) {
    quarn::Result_set r = host->query("SHOW STATUS LIKE '" + name + "'");
    if (r.rows.size() != 1) return "<missing>";
    return r.rows[0][1] ? *r.rows[0][1] : "<NULL>";
  }
};

TEST_F(Status_test, shows_every_kind_of_value_sorted_by_name_as_it_is_now) {
  quarn::Host_options options;
  options.startup_options = {{"host_sample_level", "5"}};
  start(options);
  install_both();
  create_functions();
  host->query("SELECT sample_echo(n) FROM SEQUENCE(4)");
  // The expected count is read from the plug-in's own function instead of being written as 4, and
  // before SHOW STATUS, with no further sample_echo call between the two.
  std::string echo_rows = value("SELECT sample_stat('echo_rows')");

  quarn::Result_set r = host->query("SHOW STATUS");
  ASSERT_EQ(r.columns, (std::vector<std::string>{"Variable_name", "Value"}));
  // This value comes from the very result it is compared with, so the first comparison says
  // nothing about it. It is the base for the check after the login, which expects one more.
  std::string accepted = *r.rows.at(0).at(1);
  Rows want = {
      {"host_sample_auth_accepted", accepted},
      {"host_sample_broken", std::nullopt},  // its function failed
      {"host_sample_echo_rows", echo_rows},
      {"host_sample_full", std::string(4096, 'x')},  // cut at the buffer's end
      {"host_sample_greeting", "hello"},
      {"host_sample_init_level", "5"},
      {"host_sample_level_text", "level 5"},
      {"host_sample_nothing", ""},
      {"host_sample_super", "1"},
  };
  // Comparing whole rows fixes the order, the full set of nine names and the difference between
  // NULL and an empty string.
  EXPECT_EQ(r.rows, want);
  EXPECT_EQ(host->query("SHOW GLOBAL STATUS").rows, want);

  // Read anew by each statement: after a change of the level, rows of
  // sample_echo, a login and the loss of SUPER by the session reading.
  host->query(
      "SET GLOBAL host_sample_level = 2;"
      "SELECT sample_echo(n) FROM SEQUENCE(3);"
      "CREATE USER 'u' IDENTIFIED WITH host_sample_auth;"
      "LOGIN 'u' IDENTIFIED BY 'secret';"
      "REVOKE SUPER");
  // The level text follows the new setting, while the init level below must stay at the 5 given at
  // startup.
  EXPECT_EQ(status("host_sample_level_text"), "level 2");
  EXPECT_EQ(status("host_sample_init_level"), "5");
  // Three more rows went through sample_echo, so the count grows by 3. If the variable were
  // missing, std::stoll would throw on "<missing>" and the test would fail.
  EXPECT_EQ(std::stoll(status("host_sample_echo_rows")),
            std::stoll(echo_rows) + 3);
  EXPECT_EQ(std::stoll(status("host_sample_auth_accepted")),
            std::stoll(accepted) + 1);
  EXPECT_EQ(status("host_sample_super"), "0");
}

TEST_F(Status_test, like_filters_with_the_patterns_of_show_variables) {
  install_both();
  // The escaped underscores stand for themselves and the upper case still matches. In
  // "host_sample_l_vel%" the bare underscore stands for the e of level. An empty pattern matches
  // no name, not every name. Wanted names are listed in sorted order.
  struct Case {
    const char *like;
    std::vector<std::string> want;
  } cases[] = {
      {"host_sample_auth%", {"host_sample_auth_accepted"}},
      {"HOST\\_SAMPLE\\_E%", {"host_sample_echo_rows"}},
      {"host_sample_l_vel%", {"host_sample_level_text"}},
      {"%_full", {"host_sample_full"}},
      {"host_sample_%ing", {"host_sample_greeting", "host_sample_nothing"}},
      {"host_sample_greeting", {"host_sample_greeting"}},
      {"", {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(names(std::string("SHOW STATUS LIKE '") + c.like + "'"), c.want)
        << c.like;
    EXPECT_EQ(names(std::string("SHOW GLOBAL STATUS LIKE '") + c.like + "'"),
              c.want)
        << c.like;
  }
}

TEST_F(Status_test, uninstall_withdraws_the_plugins_status_variables) {
  EXPECT_TRUE(host->query("SHOW STATUS").rows.empty());
  install_both();
  EXPECT_EQ(names("SHOW STATUS").size(), 9u);
  host->query("UNINSTALL PLUGIN host_sample");
  // The remaining name also begins with host_sample, so withdrawal has to go by the owning plug-in
  // and not by a name prefix.
  EXPECT_EQ(names("SHOW STATUS"),
            std::vector<std::string>{"host_sample_auth_accepted"});
  install_sample();
  // Getting all nine back shows that the names were freed; one left behind would count as already
  // declared and block the install.
  EXPECT_EQ(names("SHOW STATUS").size(), 9u);
}

TEST_F(Status_test, a_plugin_with_unusable_status_variables_is_refused_whole) {
  // The clash case needs host_sample_greeting to be taken already. Its message has the name in
  // upper case, so names that differ only in case collide.
  install_sample();
  struct Case {
    const char *plugin;
    const char *want;
  } cases[] = {
      {"host_sample_clash",
       "Status variable 'HOST_SAMPLE_GREETING' is already declared"},
      {"host_sample_untyped",
       "Status variable 'host_sample_untyped_x' has an unknown type 0"},
      {"host_sample_valueless",
       "Status variable 'host_sample_valueless_x' has no value"},
  };
  for (const Case &c : cases) {
    std::string install =
        std::string("INSTALL PLUGIN ") + c.plugin + " SONAME 'host_sample.so'";
    EXPECT_THAT(error_of(install),
                HasSubstr(std::string("Plug-in '") + c.plugin +
                          "' is not installed: " + c.want))
        << c.plugin;
    std::string like = std::string(" LIKE '") + c.plugin + "%'";
    // A refused plug-in must leave nothing behind, neither status variables nor the system
    // variables checked next.
    EXPECT_TRUE(host->query("SHOW STATUS" + like).rows.empty()) << c.plugin;
    EXPECT_TRUE(host->query("SHOW VARIABLES" + like).rows.empty())
        << c.plugin << ": its system variables must be withdrawn";
  }
  // Only host_sample is left, and its greeting still has its own value after the clash.
  EXPECT_EQ(host->query("SHOW PLUGINS").rows.size(), 1u);
  EXPECT_EQ(status("host_sample_greeting"), "hello");
}

}  // namespace
