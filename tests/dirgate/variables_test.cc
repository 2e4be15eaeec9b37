// The fifteen variables driven through the host: SET GLOBAL and SHOW
// VARIABLES against dirgate's test variant (dirgate_probe.so, which lets the
// test read the store), and against dirgate.so itself.
#include "plugin/dirgate/variables.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "test_directory.h"

using namespace dirgate;

#ifndef DIRGATE_PROBE_PATH
#error "DIRGATE_PROBE_PATH must name dirgate_probe.so"
#endif

namespace {

/* A readable file for ca_path, which must name one. */
std::string readable_ca_file() {
  // Every call writes the same path again, so repeated calls within a test give one and the same
  // file. The content is no certificate: an assignment of ca_path is accepted as long as the file
  // can be read.
  std::string path = testing::TempDir() + "dirgate_variables_ca.pem";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path) << "not read by these tests\n";
  return path;
}

// Reads the variables as a client sees them, keyed by full name. A NULL value becomes "(null)" so
// that it stays distinct from an empty text. Callers index the returned map with [], which gives
// an empty text for a name that was not listed.
std::map<std::string, std::string> show_variables(quarn::Host &host) {
  std::map<std::string, std::string> values;
  quarn::Result_set rows = host.query("SHOW VARIABLES LIKE 'dirgate%'");
  for (const auto &row : rows.rows)
    if (row.size() >= 2 && row[0])
      values[*row[0]] = row[1] ? *row[1] : "(null)";
  return values;
}

// One host per test, with a view into the probe's store. SetUp is left out on purpose of the
// tests' needs: a test calls install() itself, with the start-up options it wants, and a test that
// builds hosts of its own does not call it and leaves the pointers null.
class Probe_test : public ::testing::Test {
 protected:
  // The probe is loaded (with the host's services in place) before the host
  // installs it, so that its start can be told that the pool cannot be
  // allocated: it then runs without a pool, and an assignment of
  // max_pool_size only stores the ceiling.
  void install(std::map<std::string, std::string> startup = {}) {
    quarn::Host_options options;
    options.startup_options = std::move(startup);
    host_ = std::make_unique<quarn::Host>(options);
    // The host later installs the same library, and the dynamic loader keeps one copy per file, so
    // the functions looked up here read the very store that the installed plug-in writes.
    library_ = dlopen(DIRGATE_PROBE_PATH, RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    probe_ = reinterpret_cast<int (*)(char *, int)>(
        dlsym(library_, "dirgate_probe_store"));
    clear_ = reinterpret_cast<void (*)()>(
        dlsym(library_, "dirgate_probe_clear_options_changed"));
    auto arm = reinterpret_cast<void (*)(const char *, const char *, int)>(
        dlsym(library_, "dirgate_probe_arm"));
    ASSERT_NE(probe_, nullptr);
    ASSERT_NE(clear_, nullptr);
    ASSERT_NE(arm, nullptr);
    arm("pool allocation", nullptr, 3);
    host_->query("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
  }
  // The function pointer is cleared first because it points into the library. dlclose gives back
  // the test's own reference; the host holds another from INSTALL PLUGIN, so the code stays mapped
  // until the host has gone too. Both steps do nothing in a test that never called install().
  void TearDown() override {
    probe_ = nullptr;
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
    host_.reset();
  }

  // Takes a fresh snapshot of the store: the probe writes it as lines of the form field=value and
  // returns the length written, to which the buffer is then cut. Numbers and flags come back as
  // text, so the tests compare them with "1" or "389".
  std::map<std::string, std::string> store() {
    std::string text(16384, '\0');
    int length = probe_(text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length));
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < text.size()) {
      // Each line, the last one included, ends in a newline, since the next start is taken as one
      // past it.
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      // The split is at the first equals sign, so a value may hold more of them:
      // "group_search_filter=(cn=*)" is cut at index 19 and gives the value "(cn=*)".
      std::size_t equals = line.find('=');
      fields[line.substr(0, equals)] = line.substr(equals + 1);
      start = end + 1;
    }
    return fields;
  }

  std::unique_ptr<quarn::Host> host_;
  void *library_ = nullptr;
  // Fills the given buffer with the store's text and returns the number of bytes used. Null until
  // install() has found it.
  int (*probe_)(char *, int) = nullptr;
  // Puts options_changed back to 0, so that the effect of the next assignment can be seen by
  // itself.
  void (*clear_)() = nullptr;
};

TEST_F(Probe_test,
       after_install_the_variables_show_their_defaults_and_a_masked_password) {
  install();
  auto shown = show_variables(*host_);
  const std::map<std::string, std::string> expected = {
      {"dirgate_server_host", "(null)"},
      {"dirgate_server_port", "389"},
      {"dirgate_bind_base_dn", ""},
      {"dirgate_bind_root_dn", ""},
      {"dirgate_bind_root_pwd", "**********"},
      {"dirgate_user_search_attr", "uid"},
      {"dirgate_group_search_attr", "cn"},
      {"dirgate_ca_path", ""},
      {"dirgate_auth_method_name", "SIMPLE"},
      {"dirgate_tls", "OFF"},
      {"dirgate_log_status", "2"},
      {"dirgate_init_pool_size", "10"},
      {"dirgate_max_pool_size", "1000"},
      {"dirgate_group_search_filter",
       "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)("
       "member={UD})))"},
      {"dirgate_referral", "OFF"},
      {"dirgate_user_search_filter", ""},
      {"dirgate_cache_ttl", "0"},
      {"dirgate_failure_limit", "5"},
      {"dirgate_failure_period", "300"},
  };
  for (const auto &[name, value] : expected) {
    // The presence check has to come before any use of []: indexing a missing name would insert
    // it, and the size comparison after the loop would then count a variable that the host never
    // listed.
    ASSERT_TRUE(shown.count(name)) << name;
    if (name == "dirgate_server_host") {
      // The host may show a text variable without a default as NULL or as empty; either is
      // accepted here.
      EXPECT_TRUE(shown[name] == "(null)" || shown[name].empty())
          << shown[name];
    } else {
      EXPECT_EQ(shown[name], value) << name;
    }
  }
  // Catches the opposite mistake, a variable that is published but absent from the list above.
  EXPECT_EQ(shown.size(), expected.size());
  auto fields = store();
  EXPECT_EQ(fields["server_port"], "389");
  EXPECT_EQ(fields["log_status"], "2");
  // The level is kept in two places, the store's field and the logger, and the default has to
  // arrive in both.
  EXPECT_EQ(fields["logger_level"], "2");
  EXPECT_EQ(fields["user_search_attr"], "uid");
}

TEST_F(Probe_test, each_assignment_reaches_the_store) {
  install();
  struct Case {
    const char *statement;
    const char *field;
    const char *stored;
    const char *variable;
    const char *shown;
  };
  // The cases run in order on one host, so later ones see the earlier assignments. The two method
  // cases depend on that: 'ad-forest' moves the stored number from the default 0 to 1, and only
  // then does 'Simple' show a change back to 0. Method names match in any letter case and are
  // shown as they were typed.
  const Case cases[] = {
      {"SET GLOBAL dirgate_server_host = 'ldap.example'", "server_host",
       "ldap.example", "dirgate_server_host", "ldap.example"},
      {"SET GLOBAL dirgate_server_port = 1389", "server_port", "1389",
       "dirgate_server_port", "1389"},
      {"SET GLOBAL dirgate_bind_base_dn = 'dc=example'", "bind_base_dn",
       "dc=example", "dirgate_bind_base_dn", "dc=example"},
      {"SET GLOBAL dirgate_bind_root_dn = 'cn=reader'", "bind_root_dn",
       "cn=reader", "dirgate_bind_root_dn", "cn=reader"},
      {"SET GLOBAL dirgate_user_search_attr = 'mail'", "user_search_attr",
       "mail", "dirgate_user_search_attr", "mail"},
      {"SET GLOBAL dirgate_group_search_attr = 'ou'", "group_search_attr", "ou",
       "dirgate_group_search_attr", "ou"},
      {"SET GLOBAL dirgate_ca_path = '/tmp'", "ca_path", "/tmp",
       "dirgate_ca_path", "/tmp"},
      {"SET GLOBAL dirgate_tls = ON", "tls", "1", "dirgate_tls", "ON"},
      {"SET GLOBAL dirgate_referral = ON", "referral", "1", "dirgate_referral",
       "ON"},
      {"SET GLOBAL dirgate_log_status = 6", "logger_level", "6",
       "dirgate_log_status", "6"},
      {"SET GLOBAL dirgate_init_pool_size = 3", "init_pool_size", "3",
       "dirgate_init_pool_size", "3"},
      {"SET GLOBAL dirgate_max_pool_size = 7", "max_pool_size", "7",
       "dirgate_max_pool_size", "7"},
      {"SET GLOBAL dirgate_group_search_filter = '(cn=*)'",
       "group_search_filter", "(cn=*)", "dirgate_group_search_filter",
       "(cn=*)"},
      {"SET GLOBAL dirgate_auth_method_name = 'ad-forest'", "auth_method", "1",
       "dirgate_auth_method_name", "ad-forest"},
      {"SET GLOBAL dirgate_auth_method_name = 'Simple'", "auth_method", "0",
       "dirgate_auth_method_name", "Simple"},
  };
  for (const Case &c : cases) {
    host_->query(c.statement);
    EXPECT_EQ(store()[c.field], c.stored) << c.statement;
    EXPECT_EQ(show_variables(*host_)[c.variable], c.shown) << c.statement;
  }
  // One statement above assigns max_pool_size, and it must reach the pool's ceiling exactly once;
  // neither the start nor the assignment of init_pool_size may add a call.
  EXPECT_EQ(store()["max_pool_size_calls"], "1");
}

// Made from the variable table, so that a new row is covered as it is
// added: the host publishes each row with its default, and an assignment
// reaches the row's store field with the row's side effects.
TEST_F(Probe_test, every_row_of_the_table_is_published_and_reaches_its_field) {
  install();
  auto shown = show_variables(*host_);
  EXPECT_EQ(shown.size(), VARIABLE_COUNT);
  for (const Variable_row &row : VARIABLE_ROWS) {
    const std::string name = std::string("dirgate_") + row.name;
    // Four expectations for a row: what SHOW gives before the assignment, the literal put into
    // SET, the text the store should then hold, and what SHOW gives afterwards.
    std::string shown_default, assigned, stored, shown_after;
    switch (row.type) {
      case Variable_type::TEXT:
        shown_default = row.default_text ? row.default_text : "(null)";
        // A filter row takes a text that is a filter.
        // A filter row takes a text that is a filter, the CA path a file.
        assigned = row.assignment == Assignment::METHOD    ? "AD-FOREST"
                   : row.assignment == Assignment::FILTER  ? "(x=" + name + ")"
                   : row.assignment == Assignment::CA_PATH ? readable_ca_file()
                                                           : "x-" + name;
        // A method is stored as its number, so "AD-FOREST" is expected as "1" in the store while
        // SHOW repeats the name.
        stored = row.assignment == Assignment::METHOD ? "1" : assigned;
        shown_after = assigned;
        // The quotes are added only after stored and shown_after have been copied, because those
        // two hold the bare text and the quotes belong to the SQL literal alone.
        assigned.insert(0, 1, '\'');
        assigned += '\'';
        break;
      case Variable_type::BOOL:
        shown_default = row.default_number ? "ON" : "OFF";
        assigned = row.default_number ? "OFF" : "ON";
        stored = row.default_number ? "0" : "1";
        shown_after = assigned;
        break;
      case Variable_type::INT:
      case Variable_type::UINT: {
        // The value must differ from the default, or an assignment that never arrived would go
        // unnoticed. The minimum serves unless it is itself the default, as with a default and
        // minimum of 0; then the maximum is used. Both ends lie within the range that the host
        // accepts.
        long long value = row.default_number != row.min ? row.min : row.max;
        shown_default = std::to_string(row.default_number);
        assigned = stored = shown_after = std::to_string(value);
        break;
      }
    }
    // A secret is masked before and after the assignment, but stored keeps the real text, so the
    // row still proves that the password reached its field.
    if (row.assignment == Assignment::SECRET)
      shown_default = shown_after = "**********";
    EXPECT_EQ(shown[name], shown_default) << name;

    // Clearing comes before the snapshot, so that a flag raised by the previous row cannot pass
    // for an effect of this one.
    clear_();
    auto before = store();
    host_->query(
        std::string("SET GLOBAL ").append(name).append(" = ").append(assigned));
    auto after = store();
    EXPECT_EQ(after[row.field], stored) << name;
    EXPECT_EQ(show_variables(*host_)[name], shown_after) << name;
    EXPECT_EQ(after["options_changed"],
              is_connection_option(row.assignment) ? "1" : "0")
        << name;
    bool credential = row.assignment == Assignment::CREDENTIAL ||
                      row.assignment == Assignment::SECRET;
    // The generation is a running count, so the step between the two snapshots is compared and not
    // the value itself. Assigning a credential or the secret moves it by exactly one; any other
    // row must leave it alone, whatever earlier rows have added.
    EXPECT_EQ(std::stoll(after["service_credentials_generation"]) -
                  std::stoll(before["service_credentials_generation"]),
              credential ? 1 : 0)
        << name;
  }
}

TEST_F(Probe_test, an_unknown_method_is_refused_and_the_method_stays) {
  install();
  host_->query("SET GLOBAL dirgate_log_status = 6");
  // The method in force is not the default: if the refusal fell back to SIMPLE, the store would
  // read 0 instead of 1.
  host_->query("SET GLOBAL dirgate_auth_method_name = 'AD-FOREST'");
  // Cleared after the setup, so that the line looked for below can only come from the refused
  // assignment.
  host_->clear_error_log();
  auto results =
      host_->execute("SET GLOBAL dirgate_auth_method_name = 'kerberos'");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(store()["auth_method"], "1");
  EXPECT_EQ(show_variables(*host_)["dirgate_auth_method_name"], "AD-FOREST");
  bool logged = false;
  for (const auto &entry : host_->error_log())
    if (entry.code == 11252 &&
        entry.text.find("please try setting correct method: kerberos") !=
            std::string::npos) {
      logged = true;
      EXPECT_EQ(entry.component, "plugin:dirgate");
    }
  EXPECT_TRUE(logged);
}

TEST_F(Probe_test,
       the_password_variable_always_reads_masked_and_never_reaches_the_log) {
  // The first secret arrives as a start-up option, a different path from SET GLOBAL. Level 6 is
  // the highest the variable takes, so the log is searched at its most talkative.
  install(
      {{"dirgate_bind_root_pwd", "start-secret"}, {"dirgate_log_status", "6"}});
  EXPECT_EQ(show_variables(*host_)["dirgate_bind_root_pwd"], "**********");
  EXPECT_EQ(store()["bind_root_pwd"], "start-secret");
  // The empty password is among them because it must read masked as well; otherwise SHOW VARIABLES
  // would tell whether a password is set.
  for (const char *password : {"run-secret-1", "", "run-secret-2"}) {
    host_->query(std::string("SET GLOBAL dirgate_bind_root_pwd = '") +
                 password + "'");
    EXPECT_EQ(show_variables(*host_)["dirgate_bind_root_pwd"], "**********")
        << password;
    EXPECT_EQ(store()["bind_root_pwd"], password);
  }
  // The empty password is left out of this search, since an empty text is found in every line.
  for (const auto &entry : host_->error_log())
    for (const char *secret : {"start-secret", "run-secret-1", "run-secret-2"})
      EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
}

TEST_F(Probe_test, only_connection_options_raise_options_changed) {
  install();
  struct Case {
    const char *statement;
    bool raises;
  };
  const Case cases[] = {
      {"SET GLOBAL dirgate_referral = ON", false},
      {"SET GLOBAL dirgate_bind_base_dn = 'dc=x'", false},
      {"SET GLOBAL dirgate_init_pool_size = 2", false},
      {"SET GLOBAL dirgate_server_port = 1636", true},
      {"SET GLOBAL dirgate_server_host = 'h'", true},
      {"SET GLOBAL dirgate_ca_path = '/'", true},
      {"SET GLOBAL dirgate_tls = ON", true},
  };
  for (const Case &c : cases) {
    // Without this a flag raised by one case would still be up in the next, and a connection
    // option that raised nothing would pass.
    clear_();
    host_->query(c.statement);
    EXPECT_EQ(store()["options_changed"], c.raises ? "1" : "0") << c.statement;
  }
}

/* The texts dirgate cannot keep or use, each with what its warning names. */
struct Refused_text {
  // The name without its dirgate_ prefix, which the tests put in front; in this form it is also
  // the name of the store's field.
  const char *variable;
  std::string value;
  std::string named; /* in the warning and the start's error line */
};

std::vector<Refused_text> refused_texts() {
  // 59 entries that name no server in use, then the one that would be used:
  // 1,026 bytes, which the store's 1,023 would cut mid-name.
  std::string servers;
  // Each entry takes 17 bytes with its space, so the 59 of them make 1,003, and the last name's 23
  // bring the total to 1,026. Cut at 1,023 the list would end in "ldap-backup.example.", which is
  // another name.
  for (int i = 10; i < 69; ++i)
    servers += "dead-" + std::to_string(i) + ".exam.com ";
  servers += "ldap-backup.example.com";
  // One byte more than the store keeps. The test of accepted values uses 1,023, so the two
  // together pin the limit from both sides.
  const std::string long_text(1024, 'a');
  // One bad entry refuses a whole server list, even behind a good one, as "good.example user:pw@h"
  // shows. Entries are split at spaces, so "h: " is reported as 'h:'. The password's expected text
  // gives its length alone (12 + 1,012 = 1,024 bytes), because its warning must not quote the
  // value.
  return {
      {"server_host", servers, "dirgate_server_host is 1026 bytes long"},
      {"server_host", "ldap://h/??sub?(uid=*)", "'ldap://h/??sub?(uid=*)'"},
      {"server_host", "good.example user:pw@h", "entry 'user:pw@h'"},
      {"server_host", "h:0", "entry 'h:0' names no port"},
      {"server_host", "h:99999", "entry 'h:99999' names no port"},
      {"server_host", "ldapi://x", "entry 'ldapi://x' names a scheme"},
      {"server_host", "h#x", "entry 'h#x'"},
      {"server_host", "h: ", "entry 'h:'"},
      {"server_host", "dns-srv:bad/domain", "entry 'dns-srv:bad/domain'"},
      {"group_search_filter", "(memberUid={UA}",
       "'(memberUid={UA}' is not a search filter"},
      {"user_search_filter", "(uid={UA}", "is not a search filter"},
      {"bind_base_dn", long_text, "dirgate_bind_base_dn is 1024 bytes long"},
      {"bind_root_dn", long_text, "dirgate_bind_root_dn is 1024 bytes long"},
      {"bind_root_pwd", "never-shown-" + std::string(1012, 's'),
       "dirgate_bind_root_pwd is 1024 bytes long"},
      {"user_search_attr", long_text, "dirgate_user_search_attr is 1024"},
      {"group_search_attr", long_text, "dirgate_group_search_attr is 1024"},
      {"ca_path", "/nonexistent.pem",
       "dirgate_ca_path '/nonexistent.pem' names no readable CA file"},
  };
}

TEST_F(Probe_test, a_text_dirgate_cannot_keep_or_use_is_refused_when_set) {
  install();
  const std::string ca = readable_ca_file();
  for (const Refused_text &c : refused_texts()) {
    const std::string name = std::string("dirgate_") + c.variable;
    // A value in force that the refusal must leave.
    std::string kept =
        std::string(c.variable) == "ca_path" ? ca
        : std::string(c.variable).find("filter") != std::string::npos
            ? "(cn=kept)"
            : "kept.example";
    // The kept value has to pass the same checks as any other, which is why it is an existing file
    // for ca_path and a real filter for the filter variables. If it were refused, there would be
    // nothing in force to preserve.
    std::string keep = "SET GLOBAL " + name;
    host_->query(keep.append(" = '").append(kept).append("'"));
    // Taken after the kept value is in place and before the refused one is tried.
    auto before = store();
    auto results =
        host_->execute("SET GLOBAL " + name + " = '" + c.value + "'");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok) << c.named;
    std::vector<std::string> warnings = host_->warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.named;
    EXPECT_NE(warnings[0].find(c.named), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("the value is refused"), std::string::npos)
        << warnings[0];
    if (std::string(c.variable) == "bind_root_pwd") {
      // Neither the warning nor the statement's error shows the password.
      EXPECT_EQ(warnings[0].find(c.value.substr(0, 20)), std::string::npos);
      EXPECT_EQ(results[0].error.find(c.value.substr(0, 20)), std::string::npos)
          << results[0].error;
      EXPECT_EQ(show_variables(*host_)[name], "**********");
    } else {
      EXPECT_EQ(show_variables(*host_)[name], kept) << c.named;
    }
    // The whole snapshot is compared, not the one field: a refused value must also leave
    // options_changed and the credentials generation as they were.
    EXPECT_EQ(store(), before) << c.named;
  }
}

TEST_F(Probe_test, a_text_that_fits_and_is_usable_is_kept_whole) {
  install();
  const std::string ca = readable_ca_file();
  // The longest text the store keeps. The first filter case reaches the same length: 3 bytes of
  // "(x=", 1,019 letters and the closing parenthesis make 1,023.
  const std::string fits(1023, 'a');
  struct Case {
    const char *variable;
    std::string value;
  };
  // The server list mixes the accepted forms: a scheme in either letter case, the highest port,
  // IPv6 addresses with and without brackets, and SRV entries with and without a domain. For
  // ca_path a folder and the empty text are accepted beside a file.
  const Case cases[] = {
      {"server_host", fits},
      {"server_host",
       "ldap://a.example:389 LDAPS://b.example h:65535 [::1]:636 ::1 "
       "dns-srv:quarn.test ldaps+gc-srv: ad-srv:"},
      {"group_search_filter", "(x=" + std::string(1019, 'f') + ")"},
      {"group_search_filter", "(&(objectClass=group)(member={UD}))"},
      {"bind_root_pwd", fits},
      {"bind_base_dn", fits},
      {"ca_path", ca},
      {"ca_path", "/tmp"},
      {"ca_path", ""},
  };
  for (const Case &c : cases) {
    const std::string name = std::string("dirgate_") + c.variable;
    auto results =
        host_->execute("SET GLOBAL " + name + " = '" + c.value + "'");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << name << ": " << results[0].error;
    // The stored text is compared in full, so a value that was shortened or rewritten on its way
    // fails here even though the statement succeeded.
    EXPECT_EQ(store()[c.variable], c.value) << name;
  }
}

TEST_F(Probe_test, a_start_up_text_dirgate_cannot_keep_or_use_fails_the_start) {
  for (const Refused_text &c : refused_texts()) {
    if (std::string(c.variable) == "ca_path") continue;  // below
    quarn::Host_options options;
    options.startup_options = {{std::string("dirgate_") + c.variable, c.value}};
    // Start-up options are read when the plug-in starts, so each text needs a host of its own. The
    // fixture's host_ stays unset throughout this test.
    quarn::Host host(options);
    auto results =
        host.execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok) << c.named;
    int named = 0;
    for (const quarn::Log_entry &entry : host.error_log())
      if (entry.code == 11252 &&
          entry.text.find(c.named) != std::string::npos &&
          entry.text.find("the plug-in does not start") != std::string::npos)
        ++named;
    // Exactly one line may carry the reason together with the notice that the start failed; the
    // same reason logged twice would fail as well.
    EXPECT_EQ(named, 1) << c.named;
    if (std::string(c.variable) != "bind_root_pwd") continue;
    for (const quarn::Log_entry &entry : host.error_log())
      EXPECT_EQ(entry.text.find(c.value.substr(0, 20)), std::string::npos);
  }
  // A CA file that is missing at the start only warns: no other CA is
  // trusted meanwhile, and the file may appear before TLS is used.
  quarn::Host_options options;
  // The same path that SET GLOBAL refuses is let through here, so this case expects a successful
  // install and one warning.
  options.startup_options = {{"dirgate_ca_path", "/nonexistent.pem"},
                             {"dirgate_log_status", "3"}};
  quarn::Host host(options);
  auto results =
      host.execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  int warned = 0;
  for (const quarn::Log_entry &entry : host.error_log())
    if (entry.text.find("dirgate_ca_path '/nonexistent.pem' names no "
                        "readable CA file") != std::string::npos)
      ++warned;
  EXPECT_EQ(warned, 1);
}

TEST_F(Probe_test, out_of_range_numbers_are_refused_by_the_host) {
  install();
  for (const char *statement : {"SET GLOBAL dirgate_server_port = 65535",
                                "SET GLOBAL dirgate_log_status = 7",
                                "SET GLOBAL dirgate_max_pool_size = 32768"}) {
    auto results = host_->execute(statement);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok) << statement;
  }
  EXPECT_EQ(store()["server_port"], "389");
  // The host turns the value away before the plug-in's own update code runs: the ceiling is never
  // passed to the pool, not even to be rejected there.
  EXPECT_EQ(store()["max_pool_size_calls"], "0");
}

TEST_F(Probe_test, a_text_holding_a_zero_byte_is_refused_by_the_host) {
  install();
  // The zero byte stands in the middle, at the end and at the start of a text. The doubled
  // backslash leaves \0 in the SQL statement, and the host makes the byte of it.
  const char *statements[] = {
      "SET GLOBAL dirgate_auth_method_name = 'SIMPLE\\0AD'",
      "SET GLOBAL dirgate_server_host = 'h\\0'",
      "SET GLOBAL dirgate_bind_root_pwd = '\\0secret'",
  };
  for (const char *statement : statements) {
    auto results = host_->execute(statement);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok) << statement;
    // The error text is what proves the refusal. Cut at the zero byte, 'SIMPLE\0AD' would read as
    // the valid name SIMPLE, and the variable would show the same value as it does after a
    // refusal.
    EXPECT_NE(results[0].error.find("a text value cannot hold a zero byte"),
              std::string::npos)
        << results[0].error;
  }
  EXPECT_EQ(show_variables(*host_)["dirgate_auth_method_name"], "SIMPLE");
  EXPECT_EQ(store()["server_host"], "");
  // A start-up value holding one is refused as well.
  host_.reset();
  quarn::Host_options options;
  // The length is passed explicitly, because a std::string made from the bare literal would stop
  // at the zero byte and hold just "a".
  options.startup_options = {{"dirgate_server_host", std::string("a\0b", 3)}};
  quarn::Host host(options);
  auto results =
      host.execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
}

TEST_F(Probe_test, a_start_option_naming_no_method_fails_the_install) {
  quarn::Host_options options;
  options.startup_options = {{"dirgate_auth_method_name", "NTLM"}};
  quarn::Host host(options);
  auto results =
      host.execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
  ASSERT_EQ(results.size(), 1u);
  // At run time a refused name leaves the earlier method in place; at the start there is no
  // earlier one, so the install itself has to fail.
  EXPECT_FALSE(results[0].ok);
}

TEST_F(Probe_test, the_store_lock_is_instrumented_and_host_memory_is_returned) {
  install();
  host_->query("SET GLOBAL dirgate_bind_root_pwd = 'x'");
  quarn::Lock_counts counts = host_->lock_counts("LOCK_option");
  EXPECT_GE(counts.registered, 1);
  EXPECT_GE(counts.created, 1);
  // The assignment above takes the store's lock for writing, so at least one write acquisition
  // must have been counted. The counts are lower bounds, since the start may use the lock as well.
  EXPECT_GE(counts.write_waits, 1);
  EXPECT_EQ(host_->held_locks(), 0);
  // The plug-in is removed while the host still lives, because the host is the one that counts
  // what has not been given back.
  host_->query("UNINSTALL PLUGIN dirgate");
  EXPECT_EQ(host_->live_host_allocations(), 0u);
}

// An authentication string is kept whole or refused: cut at a zero byte it
// would name another DN (or mapping list).
TEST(Dirgate_plugin, an_authentication_string_holding_a_zero_byte_is_refused) {
  quarn::Host host;
  host.query("INSTALL PLUGIN dirgate SONAME 'dirgate.so'");
  struct Case {
    const char *statement;
    bool accepted;
  };
  // The first two cases, one of them empty, show that ordinary strings pass, so the refusals below
  // them come from the zero byte. One refused string is a DN and the other a mapping list.
  const Case cases[] = {
      {"CREATE USER a IDENTIFIED WITH dirgate AS 'uid=a,ou=People'", true},
      {"CREATE USER b IDENTIFIED WITH dirgate AS ''", true},
      {"CREATE USER c IDENTIFIED WITH dirgate AS 'uid=admin\\0,ou=People'",
       false},
      {"CREATE USER d IDENTIFIED WITH dirgate AS '#dba=admin\\0'", false},
  };
  for (const Case &c : cases) {
    auto results = host.execute(c.statement);
    ASSERT_EQ(results.size(), 1u) << c.statement;
    EXPECT_EQ(results[0].ok, c.accepted) << c.statement;
    if (!c.accepted) {
      EXPECT_NE(results[0].error.find("refused the authentication string"),
                std::string::npos)
          << results[0].error;
    }
  }
}

// dirgate.so itself: the same variables, a start without a directory host.
TEST(Dirgate_plugin, starts_without_a_host_and_shows_the_variables) {
  quarn::Host host;
  host.query("INSTALL PLUGIN dirgate SONAME 'dirgate.so'");
  // Raised before the password is assigned, so that whatever the assignment logs is written at the
  // most detailed level.
  host.query("SET GLOBAL dirgate_log_status = 6");
  host.query("SET GLOBAL dirgate_bind_root_pwd = 'plugin-secret'");
  auto shown = show_variables(host);
  EXPECT_EQ(shown.size(), VARIABLE_COUNT);
  EXPECT_EQ(shown["dirgate_bind_root_pwd"], "**********");
  EXPECT_EQ(shown["dirgate_log_status"], "6");
  host.query("SET GLOBAL dirgate_auth_method_name = 'ad-forest'");
  EXPECT_EQ(show_variables(host)["dirgate_auth_method_name"], "ad-forest");
  for (const auto &entry : host.error_log()) {
    EXPECT_EQ(entry.text.find("plugin-secret"), std::string::npos)
        << entry.text;
    if (entry.component == "plugin:dirgate") {
      // Searching backwards from position 0 can match only at the very beginning, so this tests
      // that the line starts with the prefix. Lines of other components are checked for the
      // password alone.
      EXPECT_EQ(entry.text.rfind("Plugin dirgate reported: '", 0), 0u)
          << entry.text;
    }
  }
}

}  // namespace

namespace {

// A library that cannot be unloaded keeps its store and counters into the
// next installation; both plug-ins must go when the host lets them go.
TEST(Plugin_libraries, are_unloaded_with_the_host) {
  std::vector<std::pair<std::string, std::string>> libraries = {
      {"dirgate_probe.so", DIRGATE_PROBE_PATH}};
#ifdef DIRGATE_PLUGIN_PATH
  libraries.emplace_back("dirgate.so", DIRGATE_PLUGIN_PATH);
#endif
  for (const auto &[soname, path] : libraries) {
    {
      quarn::Host host;
      host.query("INSTALL PLUGIN dirgate SONAME '" + soname + "'");
      host.query("SET GLOBAL dirgate_auth_method_name = 'ad-forest'");
      // RTLD_NOLOAD opens nothing new: it gives a handle if the library is already in the process
      // and null otherwise. A handle still counts as a reference, so it must be closed again, or
      // this check would itself keep the library loaded past the host's end.
      void *loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      ASSERT_NE(loaded, nullptr) << soname;
      dlclose(loaded);
    }
    // The inner block has destroyed the host by now, so a handle here means that something else
    // still holds the library.
    void *left = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(left, nullptr) << soname << " is still loaded";
    if (left != nullptr) dlclose(left);
  }
}

}  // namespace

namespace {

// dirgate.so against a real directory: the pool's connections are made by
// the connection code, and the debug log names the URL of each.
TEST(Dirgate_plugin, connects_to_the_directory_and_logs_the_url) {
#ifndef DIRGATE_PLUGIN_PATH
  GTEST_SKIP() << "dirgate.so is not built";
#else
  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << "no test directory: " << missing;
  Test_directory_options directory_options;
  directory_options.name = "dirgate_variables_test";
  Test_directory directory(directory_options);
  ASSERT_TRUE(directory.start()) << directory.error();

  quarn::Host_options options;
  options.startup_options = {
      {"dirgate_server_host", directory.host()},
      {"dirgate_server_port", std::to_string(directory.port())},
      {"dirgate_init_pool_size", "2"},
      {"dirgate_tls", "ON"},
      {"dirgate_ca_path", directory.ca_file()},
      {"dirgate_log_status", "6"}};
  quarn::Host host(options);
  host.query("INSTALL PLUGIN dirgate SONAME 'dirgate.so'");
  // The scheme stays ldap although dirgate_tls is ON, because TLS is started on the plain port
  // after connecting.
  const std::string url =
      "ldap://127.0.0.1:" + std::to_string(directory.port());
  int url_lines = 0, tls_lines = 0, failures = 0;
  for (const auto &entry : host.error_log()) {
    if (entry.component != "plugin:dirgate") continue;
    if (entry.code == 11252 && entry.text.find(url) != std::string::npos)
      ++url_lines;
    if (entry.code == 11747) ++tls_lines;
    if (entry.code == 11802 || entry.code == 11803) ++failures;
  }
  // Both counts follow from dirgate_init_pool_size = 2: the start opens two connections, each
  // logging its URL once and its TLS line once.
  EXPECT_EQ(url_lines, 2) << "one per pooled connection";
  EXPECT_EQ(tls_lines, 2);
  EXPECT_EQ(failures, 0);

  // A CA that did not sign the directory's certificate: the pool cannot
  // start, so the next pooled connection attempt fails instead of going on
  // unverified.
  host.clear_error_log();
  host.query("SET GLOBAL dirgate_ca_path = '" + directory.other_ca_file() +
             "'");
  // No user logs in during this test, so the assignments themselves have to lead the pool to a
  // connection attempt, whose failure is then read from the log.
  host.query("SET GLOBAL dirgate_max_pool_size = 5");
  int tls_failures = 0;
  for (const auto &entry : host.error_log())
    if (entry.code == 11803) ++tls_failures;
  // A lower bound, because how often the pool tries is not what is tested; one failed TLS start is
  // enough to show that the certificate was checked against the new CA.
  EXPECT_GE(tls_failures, 1);
#endif
}

}  // namespace
