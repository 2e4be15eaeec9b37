// Loading, refusals, variables, loadable functions, warnings, the error log
// and the lock and memory accounting, proved with the sample plug-in.
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_fixture.h"

using ::testing::HasSubstr;

namespace {

// The name goes into LIKE as a pattern, so an underscore in it matches any one character, and a
// name that fits two variables also gives "<missing>". "<NULL>" keeps a variable without a value
// apart from one holding empty text.
std::string variable(quarn::Host &host, const std::string &name) {
  quarn::Result_set r = host.query("SHOW VARIABLES LIKE '" + name + "'");
  if (r.rows.size() != 1) return "<missing>";
  return r.rows[0][1] ? *r.rows[0][1] : "<NULL>";
}

using Host_test = Host_fixture;

TEST_F(Host_test,
       install_publishes_each_variable_with_its_default_or_startup_option) {
  quarn::Host_options options;
  // The second name is in mixed case and must still reach host_sample_label. Level 5 lies within
  // the plug-in's range of 1 to 6; the variables not named here keep their declared defaults.
  options.startup_options = {{"host_sample_level", "5"},
                             {"HOST_SAMPLE_label", "beta"}};
  start(options);
  install_sample();
  // The statement receives a backslash before each underscore, which makes LIKE take it literally
  // instead of as a wildcard.
  quarn::Result_set r = host->query("SHOW VARIABLES LIKE 'host\\_sample\\_%'");
  ASSERT_EQ(r.columns, (std::vector<std::string>{"Variable_name", "Value"}));
  // The rows are expected in name order, not in the order of the plug-in's variable list, which
  // starts with flag and level. A string without a value is a null cell, not empty text.
  std::vector<std::vector<quarn::Cell>> want = {
      {"host_sample_fixed", "7"},
      {"host_sample_flag", "OFF"},
      {"host_sample_guarded", std::nullopt},
      {"host_sample_label", "beta"},
      {"host_sample_level", "5"},
      {"host_sample_size", "10"}};
  EXPECT_EQ(r.rows, want);
  // Here the underscore is a wildcard: l_v% fits "level" but not "label", whose third letter is b,
  // so exactly one row is left.
  EXPECT_EQ(host->query("SHOW VARIABLES LIKE 'host_sample_l_v%'").rows.size(),
            1u);
}

TEST_F(Host_test, an_invalid_startup_option_refuses_the_install) {
  quarn::Host_options options;
  // 9 is above the plug-in's maximum of 6. The install has to fail as a whole instead of falling
  // back to the default of 3.
  options.startup_options = {{"host_sample_level", "9"}};
  start(options);
  EXPECT_THAT(error_of("INSTALL PLUGIN host_sample SONAME 'host_sample.so'"),
              HasSubstr("allowed range is 1 to 6"));
  // A refused install must leave nothing behind, neither the plug-in nor variables published
  // before the bad option was met.
  EXPECT_TRUE(host->query("SHOW PLUGINS").rows.empty());
  EXPECT_TRUE(host->query("SHOW VARIABLES").rows.empty());
}

TEST_F(Host_test, refuses_libraries_and_plugins_it_cannot_use) {
  struct Case {
    const char *statement;
    const char *want;
  } cases[] = {
      {"INSTALL PLUGIN host_bad SONAME 'host_bad_missing.so'",
       "does not export '_quarn_plugin_interface_version_'"},
      {"INSTALL PLUGIN host_bad SONAME 'host_bad_version.so'",
       "interface version 0x0109, the host speaks 0x010B"},
      {"INSTALL PLUGIN host_bad SONAME 'host_bad_size.so'",
       "declaration record has 104 bytes, the host's has 112"},
      {"INSTALL PLUGIN nothing SONAME 'no_such_library.so'",
       "Can't open shared library"},
      {"INSTALL PLUGIN other SONAME 'host_sample.so'",
       "declares no plug-in named 'other'"},
      {"UNINSTALL PLUGIN host_sample", "is not installed"},
      {"CREATE FUNCTION nowhere RETURNS STRING SONAME 'host_sample.so'",
       "Can't find symbol 'nowhere'"},
      {"CREATE FUNCTION sample_echo RETURNS STRING SONAME '/no/such/dir/x.so'",
       "Can't open shared library"},
      // Cut at the zero byte, the file name would load host_sample.so.
      {"INSTALL PLUGIN host_sample SONAME 'host_sample.so\\0x'",
       "its file name holds a zero byte"},
      {"CREATE FUNCTION sample_echo RETURNS STRING SONAME 'host_sample.so\\0x'",
       "its file name holds a zero byte"},
      {"DROP FUNCTION sample_echo", "does not exist"},
  };
  // These cases run before host_sample is installed, because "is not installed" and "does not
  // exist" hold only on a host without the plug-in and its functions.
  for (const Case &c : cases)
    EXPECT_THAT(error_of(c.statement), HasSubstr(c.want)) << c.statement;
  // After all those refusals the same library must still install, and only then can a second
  // INSTALL be refused as a duplicate.
  install_sample();
  EXPECT_THAT(error_of("INSTALL PLUGIN host_sample SONAME 'host_sample.so'"),
              HasSubstr("already installed"));
}

TEST_F(Host_test, assignments_convert_check_and_update_the_plugin_variable) {
  // Taken before the install, so that the strings the host allocates for label and guarded are
  // part of the balance checked after the uninstall.
  std::size_t before = host->live_host_allocations();
  install_sample();
  // The cases share one host and run in order, so a refused assignment expects the value an
  // earlier case left. Level is set to 6, then 7 is refused and 6 must still be shown. Inserting
  // or moving a case can change what the later ones should expect.
  struct Case {
    const char *assignment;
    const char *variable;
    const char *want_value;  // after the statement
    const char *want_error;  // null: must succeed
  } cases[] = {
      {"SET GLOBAL host_sample_level = 6", "host_sample_level", "6", nullptr},
      {"SET GLOBAL host_sample_level = 7", "host_sample_level", "6",
       "allowed range is 1 to 6"},
      {"SET GLOBAL host_sample_level = 'x'", "host_sample_level", "6",
       "requires an integer"},
      {"SET GLOBAL host_sample_level = '2'", "host_sample_level", "2", nullptr},
      {"SET GLOBAL host_sample_flag = on", "host_sample_flag", "ON", nullptr},
      {"SET GLOBAL host_sample_flag = 'false'", "host_sample_flag", "OFF",
       nullptr},
      {"SET GLOBAL host_sample_flag = TRUE", "host_sample_flag", "ON", nullptr},
      {"SET GLOBAL host_sample_flag = 2", "host_sample_flag", "ON",
       "allowed: ON, OFF"},
      {"SET GLOBAL host_sample_size = 15", "host_sample_size", "15", nullptr},
      {"SET GLOBAL host_sample_size = 12", "host_sample_size", "15",
       "steps of 5"},
      {"SET GLOBAL host_sample_size = -5", "host_sample_size", "15",
       "allowed range is 0 to 100"},
      {"SET GLOBAL host_sample_label = 'gamma'", "host_sample_label", "gamma!",
       nullptr},
      {"SET GLOBAL host_sample_label = 42", "host_sample_label", "42!",
       nullptr},
      {"SET GLOBAL host_sample_guarded = 'good'", "host_sample_guarded", "good",
       nullptr},
      {"SET GLOBAL host_sample_guarded = 'bad'", "host_sample_guarded", "good",
       "can't be set to the value of 'bad'"},
      {"SET GLOBAL host_sample_guarded = NULL", "host_sample_guarded", "<NULL>",
       nullptr},
      {"SET GLOBAL host_sample_fixed = 1", "host_sample_fixed", "7",
       "read only"},
      {"SET GLOBAL no_such_thing = 1", "no_such_thing", "<missing>",
       "Unknown system variable"},
  };
  for (const Case &c : cases) {
    // The failure is read from the returned result, so the loop can go on to check that a refused
    // statement left the variable unchanged.
    auto results = host->execute(c.assignment);
    ASSERT_EQ(results.size(), 1u);
    if (c.want_error)
      EXPECT_THAT(results[0].error, HasSubstr(c.want_error)) << c.assignment;
    else
      EXPECT_TRUE(results[0].ok) << c.assignment << ": " << results[0].error;
    EXPECT_EQ(variable(*host, c.variable), c.want_value) << c.assignment;
  }
  // By now label holds "42!" and guarded is null. The count returns to its start only if the final
  // label and every string replaced on the way, such as "alpha" and "gamma!", have been freed.
  host->query("UNINSTALL PLUGIN host_sample");
  EXPECT_EQ(host->live_host_allocations(), before)
      << "string values must be freed at uninstall";
}

TEST_F(Host_test, functions_run_per_row_with_constants_evaluated_once) {
  install_sample();
  create_functions();
  // SEQUENCE(3) yields n = 1, 2, 3, so sample_add(n, 10) gives 11, 12, 13. A column without an
  // alias is named by its expression as written.
  quarn::Result_set r = host->query(
      "SELECT sample_echo('a'), sample_add(n, 10) AS total, sample_echo(n) "
      "FROM SEQUENCE(3)");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"sample_echo('a')", "total",
                                                 "sample_echo(n)"}));
  std::vector<std::vector<quarn::Cell>> want = {
      {"a", "11", "1"}, {"a", "12", "2"}, {"a", "13", "3"}};
  EXPECT_EQ(r.rows, want);

  // The SELECT above has already raised these counters, which live in the library and are not
  // reset between statements, so the checks compare differences.
  long long rows = stat("echo_rows"), constants = stat("const_at_init");
  host->query("SELECT sample_echo('k') FROM SEQUENCE(5)");
  EXPECT_EQ(stat("echo_rows") - rows, 1) << "a constant call runs once";
  EXPECT_EQ(stat("const_at_init") - constants, 1)
      << "init sees a constant argument's value";
  host->query("SELECT sample_echo(n) FROM SEQUENCE(5)");
  // The baseline is still the one from before the constant query: 1 call for the constant plus 5
  // for the rows of n makes 6.
  EXPECT_EQ(stat("echo_rows") - rows, 6);
  EXPECT_EQ(stat("const_at_init") - constants, 1)
      << "a column has no value at init";
}

TEST_F(Host_test, row_and_init_failures_fail_the_statement_and_still_deinit) {
  install_sample();
  create_functions();
  struct Case {
    const char *select;
    const char *want;
  } cases[] = {
      {"SELECT sample_echo()",
       "sample_echo failed: SAMPLE_ECHO needs an argument"},
      {"SELECT sample_add('1', 2)",
       "sample_add failed: SAMPLE_ADD wants two integers"},
      {"SELECT sample_echo(n), sample_echo('!error') FROM SEQUENCE(3)",
       "Error in function 'sample_echo' at row 1"},
      {"SELECT sample_echo('!long')",
       "has 32 bytes, more than its maximum length 16"},
      {"SELECT nosuch(1)", "Unknown function 'nosuch'"},
      {"SELECT sample_echo(x)", "Unknown column 'x'"},
  };
  for (const Case &c : cases) {
    // Reading the counters does not disturb them, because sample_stat and its init raise neither.
    // Only sample_echo counts inits and deinits, so for sample_add and an unknown function both
    // differences are 0.
    long long inits = stat("inits"), deinits = stat("deinits");
    EXPECT_THAT(error_of(c.select), HasSubstr(c.want)) << c.select;
    // With two sample_echo calls in one SELECT, both inits succeed before the '!error' row fails,
    // so both calls need their deinit although the statement never finishes. For sample_echo() the
    // init is counted before it refuses, which gives 1 init and 0 deinits.
    long long init_calls = stat("inits") - inits,
              deinit_calls = stat("deinits") - deinits;
    // A refused init gets no deinit; every accepted one does.
    if (std::string(c.select).find("sample_echo()") != std::string::npos)
      EXPECT_EQ(deinit_calls, init_calls - 1) << c.select;
    else
      EXPECT_EQ(deinit_calls, init_calls) << c.select;
  }
}

TEST_F(Host_test, null_values_charsets_and_the_result_buffer_reach_the_caller) {
  install_sample();
  create_functions();
  // The two nulls come by different ways: a null argument, and a non-null argument for which the
  // function sets is_null. The CHARSET calls check that sample_echo passes on its argument's
  // character set, and that a number or NULL counts as binary.
  quarn::Result_set r = host->query(
      "SELECT sample_echo(NULL), sample_echo('!null'), "
      "CHARSET(sample_echo(_latin1'x')), CHARSET(sample_echo('x')), "
      "CHARSET(7), CHARSET(NULL), "
      "sample_canary()");
  ASSERT_EQ(r.rows.size(), 1u);
  // sample_canary returns 4 bytes it never wrote, so the last cell shows the 0xA5 fill that the
  // host puts into the result buffer before the call.
  std::vector<quarn::Cell> want = {
      std::nullopt, std::nullopt,          "latin1", "utf8mb4", "binary",
      "binary",     std::string(4, '\xA5')};
  EXPECT_EQ(r.rows[0], want);
}

TEST_F(Host_test, a_library_used_as_plugin_and_function_source_is_loaded_once) {
  // The function is created first, so the library is already loaded when the plug-in is installed
  // from it.
  host->query(
      "CREATE FUNCTION sample_stat RETURNS INTEGER SONAME 'host_sample.so'");
  EXPECT_EQ(stat("installed"), 0);
  install_sample();
  // A second copy of the library would have its own "installed" flag, and the function would go on
  // reading 0 from the first.
  EXPECT_EQ(stat("installed"), 1)
      << "the function must see the plug-in's state";
  host->query("UNINSTALL PLUGIN host_sample");
  EXPECT_EQ(stat("installed"), 0)
      << "the library stays loaded for the function";
  // Installing again on the library that stayed loaded must run the plug-in's init again, which
  // sets the flag back to 1.
  install_sample();
  EXPECT_EQ(stat("installed"), 1);
}

TEST_F(Host_test,
       warnings_belong_to_the_last_statement_and_show_warnings_keeps_them) {
  install_sample();
  create_functions();
  // The warning is pushed by the function's init, not by its row call, so it appears once for the
  // statement.
  host->query("SELECT sample_warn()");
  const std::string want =
      "Warning 1287 'sample_warn' is deprecated and will be removed in a "
      "future release. "
      "Please use sample_echo instead";
  EXPECT_EQ(host->warnings(), std::vector<std::string>{want});
  quarn::Result_set shown = host->query("SHOW WARNINGS");
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_EQ(shown.rows[0][1], "1287");
  EXPECT_EQ(host->warnings().size(), 1u) << "SHOW WARNINGS does not clear them";
  // Any ordinary statement starts with an empty warning list, even one that calls no function.
  host->query("SELECT 1");
  EXPECT_TRUE(host->warnings().empty());
}

TEST_F(Host_test, super_is_granted_by_default_and_can_be_revoked) {
  // The functions work without the plug-in being installed; creating them loads the library.
  create_functions();
  EXPECT_EQ(value("SELECT sample_super()"), "1");
  host->query("REVOKE SUPER");
  EXPECT_EQ(value("SELECT sample_super()"), "0");
  host->query("GRANT SUPER");
  EXPECT_EQ(value("SELECT sample_super()"), "1");
}

TEST_F(Host_test, error_log_keeps_plugin_lines_in_memory_and_in_the_file) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and holds
  // the real directory name afterwards.
  char dir_template[] = "/tmp/quarn_host_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string file = std::string(dir_template) + "/error.log";
  quarn::Host_options options;
  options.error_log_file = file;
  start(options);
  install_sample();
  host->query("UNINSTALL PLUGIN host_sample");

  std::vector<std::string> texts;
  bool started = false, built = false;
  for (const quarn::Log_entry &e : host->error_log()) {
    texts.push_back(e.text);
    // The code alone is not enough, since "sample stopped" is logged under 11252 too.
    if (e.code == 11252 && e.text == "sample started") {
      started = true;
      EXPECT_EQ(e.component, "plugin:host_sample");
      EXPECT_EQ(e.priority, 3);
      EXPECT_EQ(e.source_file, "sample_plugin.cc");
      // The plug-in passes its own __LINE__, which moves with each edit there, so only a positive
      // number is checked.
      EXPECT_GT(e.source_line, 0);
    }
    // This line is built item by item through the log services, and its text comes from the host's
    // message for 13987 with three strings filled in.
    if (e.code == 13987) {
      built = true;
      EXPECT_EQ(e.text,
                "Error initializing plug-in 'host_sample': just testing");
      EXPECT_EQ(e.priority, 2);
    }
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(built);
  EXPECT_THAT(texts, ::testing::Contains("sample stopped"));

  // The file is read while the host is still running, so the lines must have reached it by now and
  // not only when the host shuts down.
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_THAT(
      content.str(),
      HasSubstr("[INFO] [11252] [plugin:host_sample] sample started\n"));
  EXPECT_THAT(
      content.str(),
      HasSubstr("[WARNING] [13987] [plugin:host_sample] Error initializing"));
  host->clear_error_log();
  EXPECT_TRUE(host->error_log().empty());
  // The host is destroyed before its log file is removed, and the file goes before the directory
  // because rmdir removes only an empty one.
  host.reset();
  std::remove(file.c_str());
  rmdir(dir_template);
}

TEST_F(Host_test, lock_instrumentation_counts_what_the_plugin_reports) {
  create_functions();  // loading the library registers and creates the lock
  quarn::Lock_counts loaded = host->lock_counts("sample_lock");
  EXPECT_EQ(loaded.registered, 1);
  EXPECT_EQ(loaded.created, 1);
  host->query("SELECT sample_locks()");
  quarn::Lock_counts used = host->lock_counts("sample_lock");
  // sample_locks makes one read, one write and one try request. The try goes through the same
  // calls as the write and is told apart only by its operation, so it must not raise write_waits.
  EXPECT_EQ(used.read_waits, 1);
  EXPECT_EQ(used.write_waits, 1);
  EXPECT_EQ(used.try_waits, 1);
  // One unlock follows each of the three requests, which is why no lock is held at the end.
  EXPECT_EQ(used.unlocks, 3);
  EXPECT_EQ(host->held_locks(), 0);
  // Asking for a lock that was never registered gives zero counts, not an error.
  EXPECT_EQ(host->lock_counts("no_such_lock").registered, 0);
}

TEST_F(Host_test, only_one_host_lives_at_a_time) {
  // The fixture's host is still alive here, so constructing another must throw. Once it is reset,
  // a new one may be made, which shows that destruction gives the place back.
  EXPECT_THROW(quarn::Host second, std::logic_error);
  host.reset();
  EXPECT_NO_THROW(quarn::Host again);
}

}  // namespace
