// The logger against fake host services: which kinds each log_status
// writes, the items of a line (the place of the call among them), the cut of
// long texts, and silence without the services.
#include "log_server.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_services.h"
#include "host/log.h"

using namespace dirgate;

namespace {

// Drives a Logger_server through fake host services that capture what it emits, then compares the
// captured lines with tables of expected values. The fixture installs the fakes before a test body
// and removes them after it; each logger is a local of the body, so it gives back its services
// while the fakes are still there. Captured lines are shared state outside the logger, so loops
// that count them clear them at the start of a round. The test without services stays off the
// fixture and chooses per case what the host offers.
class Logger_test : public ::testing::Test {
 protected:
  void SetUp() override { fake_services::install(); }
  // Runs even when an ASSERT has left the test body early, so a failed test does not leave its
  // fakes to the next one.
  void TearDown() override { fake_services::uninstall(); }
};

// The order matters to callers that index the captured lines: error, warning, info, debug. This
// function's name is itself an expected value, as the lines carry the function that made the call.
void log_one_of_each(Logger_server &logger) {
  logger.log<Log_level::ERROR>(11252, "error line");
  logger.log<Log_level::WARNING>(11252, "warning line");
  logger.log<Log_level::INFO>(11252, "info line");
  logger.log<Log_level::DEBUG>(11252, "debug line");
}

TEST_F(Logger_test, each_level_writes_exactly_its_kinds) {
  struct Case {
    int level;
    bool error, warning, info, debug;
  };
  // Errors start at level 2, and each step up to 5 adds one kind; 6 writes no more than 5, and a
  // negative level is as silent as 0.
  const Case cases[] = {
      {0, false, false, false, false}, {1, false, false, false, false},
      {2, true, false, false, false},  {3, true, true, false, false},
      {4, true, true, true, false},    {5, true, true, true, true},
      {6, true, true, true, true},     {-3, false, false, false, false},
  };
  for (const Case &c : cases) {
    // Without this the counts would add up over the cases: level 3 would find two error lines, its
    // own and the one from level 2.
    fake_services::clear_lines();
    Logger_server logger(c.level);
    log_one_of_each(logger);
    EXPECT_EQ(fake_services::lines_with("error line").size(), c.error ? 1u : 0u)
        << c.level;
    EXPECT_EQ(fake_services::lines_with("warning line").size(),
              c.warning ? 1u : 0u)
        << c.level;
    EXPECT_EQ(fake_services::lines_with("info line").size(), c.info ? 1u : 0u)
        << c.level;
    EXPECT_EQ(fake_services::lines_with("debug line").size(), c.debug ? 1u : 0u)
        << c.level;
  }
}

TEST_F(Logger_test,
       a_line_carries_priority_code_component_source_and_quoted_text) {
  Logger_server logger(6);
  log_one_of_each(logger);
  // Called from the test body and with two arguments, so the fifth line differs from the first
  // four in function, code and template.
  logger.log<Log_level::DEBUG>(90001, "x", 42);
  auto lines = fake_services::lines();
  ASSERT_EQ(lines.size(), 5u);
  // By index of the captured line. Debug lines go out with the information priority, hence the
  // last three are equal.
  const long long priorities[] = {
      QUARN_LOG_PRIO_ERROR, QUARN_LOG_PRIO_WARNING, QUARN_LOG_PRIO_INFORMATION,
      QUARN_LOG_PRIO_INFORMATION, QUARN_LOG_PRIO_INFORMATION};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Captured_line &line = lines[i];
    EXPECT_EQ(line.priority, priorities[i]) << i;
    EXPECT_EQ(line.component, "plugin:dirgate") << i;
    EXPECT_EQ(line.source_file, "log_server_test.cc") << i;
    EXPECT_GT(line.source_line, 0) << i;
    EXPECT_EQ(line.function, i < 4 ? "log_one_of_each" : "TestBody") << i;
    EXPECT_EQ(line.text.rfind("Plugin dirgate reported: '", 0), 0u)
        << line.text;
    EXPECT_EQ(line.text.back(), '\'') << line.text;
  }
  EXPECT_EQ(lines[0].code, 11252);
  EXPECT_EQ(lines[0].text, "Plugin dirgate reported: 'error line'");
  EXPECT_EQ(lines[4].code, 90001);
  EXPECT_EQ(lines[4].text, "Plugin dirgate reported: 'two: x and 42'");
}

/* Logs on behalf of its caller, as log_ldap_error and the plug-in's guard
 * do: the line is to name the caller. */
void log_for_caller(Logger_server &logger, Log_message message) {
  // The number became a Log_message in the caller's argument list, so the place was taken there;
  // building the message here would log this function instead.
  logger.log<Log_level::ERROR>(message, "for the caller");
}

TEST_F(Logger_test, a_line_names_the_file_line_and_function_of_its_call) {
  Logger_server logger(2);
  // The call must stay on the very next line: anything put between the two, even a comment, makes
  // the expected number wrong. The same holds for the second pair below.
  const long long direct_line = __LINE__ + 1;
  logger.log<Log_level::ERROR>(11252, "direct");
  const long long handed_on_line = __LINE__ + 1;
  log_for_caller(logger, 11252);
  auto direct = fake_services::lines_with("direct");
  auto handed_on = fake_services::lines_with("for the caller");
  ASSERT_EQ(direct.size(), 1u);
  ASSERT_EQ(handed_on.size(), 1u);
  // The compiler names the file by its path; the line carries its base name.
  EXPECT_EQ(direct[0].source_file, "log_server_test.cc");
  EXPECT_EQ(direct[0].source_line, direct_line);
  EXPECT_EQ(direct[0].function, "TestBody");
  EXPECT_EQ(handed_on[0].source_file, "log_server_test.cc");
  EXPECT_EQ(handed_on[0].source_line, handed_on_line);
  EXPECT_EQ(handed_on[0].function, "TestBody");
}

TEST_F(Logger_test,
       a_place_handed_in_is_logged_with_the_base_name_of_its_file) {
  struct Case {
    const char *file;
    const char *logged;
  };
  // What follows the last slash is kept: a name without a slash stays whole, and a path that ends
  // in one leaves an empty name.
  const Case cases[] = {
      {"/build/tree/plugin/dirgate/pool.cc", "pool.cc"},
      {"plugin/dirgate/connection.h", "connection.h"},
      {"auth_ldap.cc", "auth_ldap.cc"},
      {"/", ""},
  };
  Logger_server logger(2);
  for (const Case &c : cases) {
    fake_services::clear_lines();
    logger.log<Log_level::ERROR>(Log_message(11252, {c.file, 42, "init"}),
                                 "placed");
    auto lines = fake_services::lines();
    ASSERT_EQ(lines.size(), 1u) << c.file;
    EXPECT_EQ(lines[0].source_file, c.logged) << c.file;
    EXPECT_EQ(lines[0].source_line, 42) << c.file;
    EXPECT_EQ(lines[0].function, "init") << c.file;
  }
}

TEST_F(Logger_test, a_number_without_template_logs_invalid_error_code) {
  Logger_server logger(2);
  // The unknown number costs only the text; the line is still written and keeps 4242 as its code.
  logger.log<Log_level::ERROR>(4242);
  auto lines = fake_services::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Plugin dirgate reported: 'invalid error code'");
  EXPECT_EQ(lines[0].code, 4242);
}

TEST_F(Logger_test, texts_longer_than_the_buffer_end_with_the_cut_mark) {
  Logger_server logger(2);
  const std::string prefix = "Plugin dirgate reported: '";
  struct Case {
    std::size_t argument_length;
    bool cut;
  };
  // The whole line is prefix + argument + closing quote; 8191 bytes fit.
  const std::size_t fits = 8191 - prefix.size() - 1;
  const Case cases[] = {{fits, false}, {fits + 1, true}, {20000, true}};
  for (const Case &c : cases) {
    fake_services::clear_lines();
    std::string argument(c.argument_length, 'a');
    logger.log<Log_level::ERROR>(11252, argument.c_str());
    auto lines = fake_services::lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &text = lines[0].text;
    if (c.cut) {
      EXPECT_EQ(text.size(), 8191u) << c.argument_length;
      // The mark counts towards the 8191 bytes: 8185 bytes of the line remain before its 6, and
      // the closing quote is lost.
      EXPECT_EQ(text.substr(text.size() - 6), " <...>") << c.argument_length;
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);
    } else {
      EXPECT_EQ(text, prefix + argument + "'") << c.argument_length;
    }
  }
}

TEST_F(Logger_test, the_level_follows_set_level) {
  Logger_server logger(1);
  logger.log<Log_level::ERROR>(11252, "before");
  // Level 1 is the highest silent one and 2 the lowest that writes errors, so this single step
  // must change the outcome, and only for later calls.
  logger.set_level(2);
  logger.log<Log_level::ERROR>(11252, "after");
  EXPECT_TRUE(fake_services::lines_with("before").empty());
  EXPECT_EQ(fake_services::lines_with("after").size(), 1u);
}

// A plain TEST, since the fixture would install the full set of services before the cases could
// withhold any.
TEST(Logger_without_services, is_silent_and_releases_what_it_took) {
  struct Case {
    fake_services::Offer offer;
    bool installed;
    const char *what;
  };
  const Case cases[] = {
      {fake_services::BOTH, false, "no registry bootstrap"},
      {fake_services::NONE, true, "registry without logging services"},
      {fake_services::ONLY_LOG, true, "registry without the string service"},
  };
  for (const Case &c : cases) {
    if (c.installed)
      fake_services::install(c.offer);
    else
      fake_services::uninstall();
    int before = fake_services::outstanding_handles();
    {
      // Level 6 would write every kind, so silence here can come only from the lacking services.
      Logger_server logger(6);
      logger.log<Log_level::ERROR>(11252, "must not appear");
      EXPECT_FALSE(logger.writes(Log_level::ERROR)) << c.what;
      // Checked while the logger still lives: what it obtained before finding a service absent
      // must already be returned, not held until its destructor.
      EXPECT_EQ(fake_services::outstanding_handles(), before) << c.what;
    }
    EXPECT_TRUE(fake_services::lines_with("must not appear").empty()) << c.what;
    EXPECT_EQ(fake_services::outstanding_handles(), before) << c.what;
    fake_services::uninstall();
  }
}

TEST_F(Logger_test, services_are_released_with_the_logger) {
  int before = fake_services::outstanding_handles();
  {
    Logger_server logger(2);
    // A working logger holds exactly three handles for its lifetime; the inner block ends that
    // lifetime before the count is compared again.
    EXPECT_EQ(fake_services::outstanding_handles(), before + 3);
  }
  EXPECT_EQ(fake_services::outstanding_handles(), before);
}

}  // namespace
