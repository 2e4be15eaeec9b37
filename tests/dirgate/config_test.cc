// The configuration store and the variables' callbacks, driven the way the
// host drives them (values written into the declared storage, callbacks
// called with host-allocated strings), against fake host services. The
// plug-in's edge is linked in its test variant, which lets the test put a
// running state of its own in place; the plug-in is never started, so
// there is no pool.
#include "config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_services.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/sysvar.h"
#include "log_server.h"
#include "plugin_state.h"
#include "test_hooks.h"
#include "variable_checks.h"

using namespace dirgate;

// Defined with the plug-in's declaration.
extern "C" st_plugin _quarn_plugin_declarations_[];
// Each string in a declared variable is allocated and freed through this pointer, so a buffer made
// by the test can be released after a callback has replaced it, and the other way round. The tests
// use it only after SetUp has installed the fake services.
extern "C" quarn_malloc_service_t *quarn_malloc_service;

namespace {

// Entry 0 is the plug-in's own declaration. Its variable list has no length and ends with a null
// pointer, which is where the loops below stop.
sys_var_decl **const dirgate_system_variables =
    _quarn_plugin_declarations_[0].system_vars;

// Looks a variable up by its declared name, written without a plug-in prefix. An unknown name
// gives null, and the helpers below dereference the result unchecked, so they must be given names
// that are declared.
sys_var_decl *variable(const char *name) {
  for (sys_var_decl **v = dirgate_system_variables; *v != nullptr; ++v)
    if (std::strcmp((*v)->name, name) == 0) return *v;
  return nullptr;
}

// Gives the slot itself, not a copy of the pointer, so that a test can free the old text and put a
// new one in its place. It fits string variables only, because the cast takes the storage to be a
// char pointer.
char *&string_storage(const char *name) {
  return *static_cast<char **>(variable(name)->value);
}

/* An assignment as the host makes it: the new value is a host copy. */
void assign_string(const char *name, const char *value) {
  // Runs the update callback without the check callback before it, so a test can also bring the
  // store a value that the check would refuse.
  sys_var_decl *v = variable(name);
  char *copy =
      value != nullptr ? quarn_malloc_service->strdup(0, value, 0) : nullptr;
  // The old pointer has to be read before the update, which may overwrite the slot. Afterwards it
  // is freed only if the slot no longer holds it; otherwise the variable would be left pointing at
  // freed memory.
  char *old = *static_cast<char **>(v->value);
  v->update(nullptr, v, v->value, &copy);
  if (old != nullptr && old != *static_cast<char **>(v->value))
    quarn_malloc_service->free(old);
}

// T has to be the type of the variable's storage (bool, int or unsigned int), because the callback
// receives only an address and cannot tell a wrong width. This is why calls spell the type out, as
// in assign_number<unsigned int>.
template <typename T>
void assign_number(const char *name, T value) {
  sys_var_decl *v = variable(name);
  v->update(nullptr, v, v->value, &value);
}

/* A candidate value for a check callback. */
struct Text_value {
  // Must stay the first member: the callback is handed the address of `base` and casts it back to
  // the whole Text_value to reach `text`.
  quarn_value base;
  const char *text;
};
// Returns the candidate's own text and ignores the caller's buffer, so the text must outlive the
// check. For a null text the length is left untouched.
const char *text_val_str(quarn_value *value, char *, int *length) {
  auto *self = reinterpret_cast<Text_value *>(value);
  if (self->text != nullptr)
    *length = static_cast<int>(std::strlen(self->text));
  return self->text;
}
int text_type(quarn_value *) { return QUARN_VALUE_STRING; }

/* Check, then update: the host's order for an assignment with a check. */
bool assign_checked(const char *name, const char *text) {
  // Returns false when the check refuses, and then the update does not run, so neither the
  // variable nor the store sees the value. The candidate fills in only the type and string
  // callbacks; the other two are null, so this helper suits string variables only.
  sys_var_decl *v = variable(name);
  Text_value candidate{{text_type, text_val_str, nullptr, nullptr}, text};
  char *save = nullptr;
  if (v->check(nullptr, v, &save, &candidate.base) != 0) return false;
  // The host hands the update its own copy of what the check accepted.
  save = quarn_malloc_service->strdup(0, save, 0);
  // Same ownership rule as in assign_string: remember the old buffer, update, then free it only if
  // the slot has moved on.
  char *old = *static_cast<char **>(v->value);
  v->update(nullptr, v, v->value, &save);
  if (old != nullptr && old != *static_cast<char **>(v->value))
    quarn_malloc_service->free(old);
  return true;
}

// Gives each test the declared defaults in the variables and a fresh running state. The store is
// not loaded here: a test that needs the variables' values in it calls test_hooks::load_store()
// itself.
class Config_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, because the defaults below are allocated through the host's memory
    // service.
    fake_services::install();
    // What the host writes before init: every default.
    for (sys_var_decl **v = dirgate_system_variables; *v != nullptr; ++v) {
      sys_var_decl &d = **v;
      if (d.type == QUARN_SYSVAR_STR) {
        char *&slot = *static_cast<char **>(d.value);
        // The declared storage outlives a single test, so it may still hold a string that the
        // previous test left there.
        if (slot != nullptr) quarn_malloc_service->free(slot);
        slot = d.def_str != nullptr
                   ? quarn_malloc_service->strdup(0, d.def_str, 0)
                   : nullptr;
      } else if (d.type == QUARN_SYSVAR_BOOL) {
        *static_cast<bool *>(d.value) = d.def_val != 0;
      } else if (d.type == QUARN_SYSVAR_INT) {
        *static_cast<int *>(d.value) = static_cast<int>(d.def_val);
      } else {
        *static_cast<unsigned int *>(d.value) =
            static_cast<unsigned int>(d.def_val);
      }
    }
    // Created anew for each test, so that store texts, flags and the credentials generation do not
    // carry over from one test to the next.
    test_hooks::state() = std::make_unique<Plugin_state>();
    logger_ = &test_hooks::state()->logger();
  }
  void TearDown() override {
    // The running state goes while the fake services are still installed, so its destruction does
    // not run without them. Resetting is harmless for a test that has already dropped the state.
    test_hooks::state().reset();
    fake_services::uninstall();
  }
  /* The running state's store. */
  static Ldap_config &store() { return test_hooks::state()->config(); }
  // Borrowed from the running state and set only in SetUp. It dangles once a test resets or
  // replaces the state; such a test must go through test_hooks::state() instead.
  Logger_server *logger_ = nullptr;
};

// Walks the declared list and the table in step, so a variable that is added, removed or moved
// shows up as a mismatch at its index.
TEST_F(Config_test, the_fifteen_variables_in_order_with_defaults_and_ranges) {
  struct Row {
    const char *name;
    int type;
    const char *def_str;
    long long def_val, min_val, max_val;
    const char *comment;
  };
  const Row rows[] = {
      {"server_host", QUARN_SYSVAR_STR, nullptr, 0, 0, 0,
       "LDAP server host/IP or DNS IP."},
      {"server_port", QUARN_SYSVAR_INT, nullptr, 389, 1, 32736,
       "LDAP server port"},
      {"bind_base_dn", QUARN_SYSVAR_STR, "", 0, 0, 0, "LDAP bind base DN"},
      {"bind_root_dn", QUARN_SYSVAR_STR, "", 0, 0, 0, "LDAP bind user DN"},
      {"bind_root_pwd", QUARN_SYSVAR_STR, "", 0, 0, 0,
       "LDAP bind user password"},
      {"user_search_attr", QUARN_SYSVAR_STR, "uid", 0, 0, 0,
       "LDAP user search attribute"},
      {"group_search_attr", QUARN_SYSVAR_STR, "cn", 0, 0, 0,
       "LDAP group search attribute"},
      {"ca_path", QUARN_SYSVAR_STR, "", 0, 0, 0, "LDAP CA path"},
      {"auth_method_name", QUARN_SYSVAR_STR, "SIMPLE", 0, 0, 0,
       "LDAP authentication method"},
      {"tls", QUARN_SYSVAR_BOOL, nullptr, 0, 0, 1,
       "LDAP TLS connection ON or OFF"},
      {"log_status", QUARN_SYSVAR_INT, nullptr, 2, 1, 6,
       "Log LDAP status messages"},
      {"init_pool_size", QUARN_SYSVAR_UINT, nullptr, 10, 0, 32767,
       "LDAP initial pool size"},
      {"max_pool_size", QUARN_SYSVAR_UINT, nullptr, 1000, 0, 32767,
       "LDAP maximum pool size"},
      {"group_search_filter", QUARN_SYSVAR_STR,
       "(|(&(objectClass=posixGroup)(memberUid={UA}))(&(objectClass=group)("
       "member={UD})))",
       0, 0, 0, "Group search filter like (&(objectClass=group)(member={UD}))"},
      {"referral", QUARN_SYSVAR_BOOL, nullptr, 0, 0, 1,
       "LDAP referral ON or OFF"},
      {"user_search_filter", QUARN_SYSVAR_STR, "", 0, 0, 0,
       "User search filter like (|(uid={UA})(mail={UN})); empty: "
       "(user_search_attr=<login name>)"},
      {"cache_ttl", QUARN_SYSVAR_INT, nullptr, 0, 0, 86400,
       "Seconds the answers of a login's searches are kept for the next "
       "logins of that name; 0: not kept"},
      {"failure_limit", QUARN_SYSVAR_INT, nullptr, 5, 0, 1000,
       "Wrong passwords per login name and client host class within "
       "dirgate_failure_period before its logins are refused without asking "
       "the directory; 0: off"},
      {"failure_period", QUARN_SYSVAR_INT, nullptr, 300, 1, 86400,
       "Seconds after its last failure until a spent failure budget refills"},
  };
  // Declared outside the loop because its final value, the number of declared variables, is
  // checked at the end.
  std::size_t i = 0;
  for (; dirgate_system_variables[i] != nullptr; ++i) {
    // Fatal, unlike the checks below: with more variables than rows, the next lines would read
    // past the table.
    ASSERT_LT(i, std::size(rows));
    const sys_var_decl &d = *dirgate_system_variables[i];
    const Row &r = rows[i];
    EXPECT_STREQ(d.name, r.name) << i;
    EXPECT_EQ(d.type, r.type) << r.name;
    EXPECT_STREQ(d.comment, r.comment) << r.name;
    EXPECT_NE(d.update, nullptr) << r.name;
    EXPECT_EQ(d.flags & QUARN_SYSVAR_READONLY, 0) << r.name;
    // Every text is checked (the store holds 1023 bytes); of the numbers
    // only the pool size, against the open-file limit.
    EXPECT_EQ(d.check != nullptr,
              r.type == QUARN_SYSVAR_STR ||
                  std::strcmp(r.name, "init_pool_size") == 0)
        << r.name;
    // A missing default and an empty one are different things here: server_host has none, while
    // ca_path has an empty text. The numeric columns of string rows are placeholders and are not
    // compared.
    if (r.type == QUARN_SYSVAR_STR) {
      EXPECT_NE(d.flags & QUARN_SYSVAR_MEMALLOC, 0) << r.name;
      if (r.def_str == nullptr)
        EXPECT_EQ(d.def_str, nullptr) << r.name;
      else
        EXPECT_STREQ(d.def_str, r.def_str) << r.name;
    } else {
      EXPECT_EQ(d.def_val, r.def_val) << r.name;
      EXPECT_EQ(d.min_val, r.min_val) << r.name;
      EXPECT_EQ(d.max_val, r.max_val) << r.name;
      EXPECT_EQ(d.blk_sz, 1) << r.name;
    }
  }
  // Catches the opposite case to the assertion in the loop: a list that ends early would otherwise
  // leave the last rows uncompared without failing.
  EXPECT_EQ(i, 19u);
}

// Writes straight into the variables' storage, with no callbacks, because that is how values
// arrive before the plug-in starts. Loading must then copy them into the store and mask only the
// password variable.
TEST_F(Config_test, load_fills_the_store_and_masks_the_password_variable) {
  quarn_malloc_service->free(string_storage("bind_root_pwd"));
  string_storage("bind_root_pwd") =
      quarn_malloc_service->strdup(0, "s3cret", 0);
  quarn_malloc_service->free(string_storage("server_host"));
  string_storage("server_host") =
      quarn_malloc_service->strdup(0, "ldap.example", 0);
  *static_cast<int *>(variable("server_port")->value) = 1389;
  *static_cast<bool *>(variable("tls")->value) = true;
  *static_cast<int *>(variable("log_status")->value) = 4;
  ASSERT_TRUE(test_hooks::load_store().ok());
  EXPECT_STREQ(store().server_host, "ldap.example");
  EXPECT_STREQ(store().bind_root_pwd, "s3cret");
  // The store keeps the real password while the variable shows ten asterisks, a fixed length that
  // does not follow that of the six-character "s3cret".
  EXPECT_STREQ(string_storage("bind_root_pwd"), "**********");
  EXPECT_STREQ(store().user_search_attr, "uid");
  EXPECT_EQ(store().server_port, 1389);
  EXPECT_TRUE(store().tls);
  // Not set by this test, so it shows that the default written by SetUp is loaded too.
  EXPECT_EQ(store().max_pool_size, 1000u);
  EXPECT_EQ(store().get_auth_method(), AUTH_METHOD_SIMPLE);
  // The log level takes effect in the logger as part of loading, not only in the store.
  EXPECT_EQ(logger_->get_level(), 4);

  // An empty (default) password is masked as well.
  quarn_malloc_service->free(string_storage("bind_root_pwd"));
  string_storage("bind_root_pwd") = quarn_malloc_service->strdup(0, "", 0);
  ASSERT_TRUE(test_hooks::load_store().ok());
  EXPECT_STREQ(string_storage("bind_root_pwd"), "**********");
  EXPECT_STREQ(store().bind_root_pwd, "");
}

TEST_F(Config_test, load_fails_on_an_unknown_or_missing_method) {
  // The cast gives both list elements the same type, which the braced list needs for its
  // deduction.
  for (const char *name : {"KERBEROS", static_cast<const char *>(nullptr)}) {
    quarn_malloc_service->free(string_storage("auth_method_name"));
    string_storage("auth_method_name") =
        name != nullptr ? quarn_malloc_service->strdup(0, name, 0) : nullptr;
    EXPECT_FALSE(test_hooks::load_store().ok()) << (name ? name : "null");
  }
}

TEST_F(Config_test,
       assignments_reach_the_store_and_only_connection_options_raise_the_flag) {
  ASSERT_TRUE(test_hooks::load_store().ok());
  struct Case {
    const char *name;
    const char *text;  // string variables
    long long number;  // the others
    bool raises;
  };
  // Each value differs from the one in force after loading, for example port 1636 against the
  // default 389. The first round is therefore a real change in every row, and a flag that stays
  // down there means the option does not concern connections.
  const Case cases[] = {
      {"server_host", "127.0.0.1", 0, true},
      {"server_port", nullptr, 1636, true},
      {"ca_path", "/tmp/ca.pem", 0, true},
      {"tls", nullptr, 1, true},
      {"bind_base_dn", "dc=x", 0, false},
      {"bind_root_dn", "cn=r,dc=x", 0, false},
      {"bind_root_pwd", "pw", 0, false},
      {"user_search_attr", "mail", 0, false},
      {"group_search_attr", "ou", 0, false},
      {"group_search_filter", "(cn=*)", 0, false},
      {"referral", nullptr, 1, false},
      {"log_status", nullptr, 3, false},
      {"init_pool_size", nullptr, 7, false},
  };
  // The second round assigns the values in force again: no option changes,
  // so nothing may ask for the pool to be rebuilt.
  for (bool again : {false, true}) {
    for (const Case &c : cases) {
      // Cleared before each row, or the flag raised by server_host would still be up when a later
      // row such as bind_base_dn is judged.
      store().set_options_changed(false);
      sys_var_decl *v = variable(c.name);
      if (v->type == QUARN_SYSVAR_STR)
        assign_string(c.name, c.text);
      else if (v->type == QUARN_SYSVAR_BOOL)
        assign_number<bool>(c.name, c.number != 0);
      else if (v->type == QUARN_SYSVAR_INT)
        assign_number<int>(c.name, static_cast<int>(c.number));
      else
        assign_number<unsigned int>(c.name,
                                    static_cast<unsigned int>(c.number));
      // For server_port the first round expects true, since 389 becomes 1636; the second assigns
      // 1636 again and expects false.
      EXPECT_EQ(store().get_options_changed(), c.raises && !again)
          << c.name << (again ? " (again)" : "");
    }
  }
  EXPECT_STREQ(store().server_host, "127.0.0.1");
  EXPECT_EQ(store().server_port, 1636);
  EXPECT_STREQ(store().ca_path, "/tmp/ca.pem");
  EXPECT_TRUE(store().tls);
  EXPECT_STREQ(store().bind_base_dn, "dc=x");
  EXPECT_STREQ(store().bind_root_dn, "cn=r,dc=x");
  EXPECT_STREQ(store().bind_root_pwd, "pw");
  EXPECT_STREQ(store().user_search_attr, "mail");
  EXPECT_STREQ(store().group_search_attr, "ou");
  EXPECT_STREQ(store().group_search_filter, "(cn=*)");
  EXPECT_TRUE(store().referral);
  EXPECT_EQ(store().log_status, 3);
  EXPECT_EQ(logger_->get_level(), 3);
  EXPECT_EQ(store().init_pool_size, 7u);
  // The variables show what was assigned, except the password.
  EXPECT_STREQ(string_storage("server_host"), "127.0.0.1");
  EXPECT_EQ(*static_cast<int *>(variable("server_port")->value), 1636);
  EXPECT_STREQ(string_storage("bind_root_pwd"), "**********");

  // The counter runs from the loading of the library, across tests, so only the difference made by
  // one assignment can be checked.
  long calls = test_hooks::passes("update", "max_pool_size");
  assign_number<unsigned int>("max_pool_size", 5u);
  EXPECT_EQ(test_hooks::passes("update", "max_pool_size"), calls + 1);
  EXPECT_EQ(*static_cast<unsigned int *>(variable("max_pool_size")->value), 5u);
  EXPECT_EQ(store().get<Variable::max_pool_size>(), 5u);

  // A null assignment clears the store's text instead of keeping the old address, and the host
  // then counts as not set.
  assign_string("server_host", nullptr);
  EXPECT_STREQ(store().server_host, "");
  EXPECT_FALSE(store().is_server_host_set());
}

TEST_F(Config_test,
       only_a_real_change_of_the_service_credentials_bumps_their_generation) {
  ASSERT_TRUE(test_hooks::load_store().ok());
  struct Case {
    const char *name;
    const char *text;
    bool bumps;
  };
  // The rows are a sequence, each judged against the value the rows before it left. The first
  // "cn=reader,dc=x" bumps the generation, the repeat does not, and the null in the last row does
  // because it clears that name.
  const Case cases[] = {
      {"bind_root_dn", "cn=reader,dc=x", true},
      {"bind_root_dn", "cn=reader,dc=x", false},
      {"bind_root_pwd", "first", true},
      {"bind_root_pwd", "first", false},
      {"bind_root_pwd", "", true},
      {"bind_root_pwd", nullptr, false},
      {"bind_base_dn", "dc=y", false},
      {"server_host", "ldap.example", false},
      {"bind_root_dn", nullptr, true},
  };
  for (const Case &c : cases) {
    // Read anew for each row, so the expectation is a step of exactly one or none, whatever the
    // rows before added.
    std::uint64_t before = store().service_credentials_generation;
    assign_string(c.name, c.text);
    EXPECT_EQ(store().service_credentials_generation,
              before + (c.bumps ? 1 : 0))
        << c.name << "=" << (c.text != nullptr ? c.text : "null");
  }
}

TEST_F(Config_test, every_password_assignment_reads_masked) {
  ASSERT_TRUE(test_hooks::load_store().ok());
  for (const char *password : {"first", "", "a much longer second password"}) {
    assign_string("bind_root_pwd", password);
    EXPECT_STREQ(string_storage("bind_root_pwd"), "**********") << password;
    EXPECT_STREQ(store().bind_root_pwd, password);
  }
  // Null is the one assignment that is not masked: the variable itself becomes null, and the
  // store's password is cleared.
  assign_string("bind_root_pwd", nullptr);
  EXPECT_EQ(string_storage("bind_root_pwd"), nullptr);
  EXPECT_STREQ(store().bind_root_pwd, "");
}

TEST_F(Config_test, a_text_longer_than_the_store_holds_is_never_stored_cut) {
  ASSERT_TRUE(test_hooks::load_store().ok());
  // Makes 3 + 1996 + 1 = 2000 bytes, well over the 1023 the store holds.
  std::string filter = "(x=" + std::string(1996, 'x') + ")";
  EXPECT_FALSE(assign_checked("group_search_filter", filter.c_str()));
  EXPECT_STREQ(store().group_search_filter,
               string_storage("group_search_filter"));
  // An update the check did not see (no host calls one so) leaves the
  // store's text as it was rather than cutting the new one.
  assign_string("bind_root_pwd", "old-secret");
  // 1024 bytes is the shortest text that does not fit, one more than the limit.
  assign_string("bind_root_pwd", std::string(1024, 's').c_str());
  EXPECT_STREQ(store().bind_root_pwd, "old-secret");
}

TEST_F(Config_test, without_a_logger_a_refused_method_is_refused_silently) {
  logger_->set_level(6);
  // Before the start and after the stop there is no running state, and so
  // no logger.
  test_hooks::state().reset();
  // Drops earlier lines, so that the empty list below speaks for the refused assignment alone.
  fake_services::clear_lines();
  EXPECT_FALSE(assign_checked("auth_method_name", "KERBEROS"));
  EXPECT_TRUE(fake_services::lines().empty());
}

// Before the start and after the stop the host may still call the
// callbacks: an assignment then changes the variable alone, and the next
// start loads (and masks) what it holds.
TEST_F(Config_test, without_a_running_state_an_assignment_waits_for_the_start) {
  test_hooks::state().reset();
  EXPECT_TRUE(assign_checked("server_host", "ldap.later"));
  assign_string("bind_root_pwd", "later-secret");
  assign_number<unsigned int>("max_pool_size", 7u);
  assign_number<int>("log_status", 5);
  EXPECT_TRUE(assign_checked("auth_method_name", "ad-forest"));
  EXPECT_STREQ(string_storage("server_host"), "ldap.later");

  // Stands in for the next start: the new state has seen none of the assignments above, so the
  // values can reach it only through the variables when the store is loaded.
  test_hooks::state() = std::make_unique<Plugin_state>();
  ASSERT_TRUE(test_hooks::load_store().ok());
  EXPECT_STREQ(store().server_host, "ldap.later");
  EXPECT_STREQ(store().bind_root_pwd, "later-secret");
  EXPECT_STREQ(string_storage("bind_root_pwd"), "**********");
  EXPECT_EQ(store().get<Variable::max_pool_size>(), 7u);
  // Asks the new state for its logger, as logger_ still points into the one destroyed at the top
  // of the test.
  EXPECT_EQ(test_hooks::state()->logger().get_level(), 5);
  EXPECT_EQ(store().get_auth_method(), AUTH_METHOD_AD_FOREST);
}

TEST_F(Config_test,
       method_names_are_matched_in_any_case_and_unknown_ones_refused) {
  ASSERT_TRUE(test_hooks::load_store().ok());
  logger_->set_level(6);
  struct Case {
    const char *typed;
    bool accepted;
    int method_after;
  };
  // The rows build on each other: after the third the method is AD_FOREST, and the refused ones
  // must leave it so. Case is ignored, but an underscore for the hyphen or a trailing space is
  // enough for a refusal.
  const Case cases[] = {
      {"ad-forest", true, AUTH_METHOD_AD_FOREST},
      {"Simple", true, AUTH_METHOD_SIMPLE},
      {"AD-FOREST", true, AUTH_METHOD_AD_FOREST},
      {"ad_forest", false, AUTH_METHOD_AD_FOREST},
      {"", false, AUTH_METHOD_AD_FOREST},
      {"SIMPLE ", false, AUTH_METHOD_AD_FOREST},
  };
  for (const Case &c : cases) {
    fake_services::clear_lines();
    EXPECT_EQ(assign_checked("auth_method_name", c.typed), c.accepted)
        << c.typed;
    EXPECT_EQ(store().get_auth_method(), c.method_after) << c.typed;
    if (c.accepted) {
      // The variable keeps the spelling the user typed, such as "ad-forest", although the store
      // holds the method it stands for.
      EXPECT_STREQ(string_storage("auth_method_name"), c.typed);
    } else {
      std::string expected =
          "LDAP authentication method is not supported, please try setting "
          "correct method: " +
          std::string(c.typed);
      auto lines = fake_services::lines_with(expected);
      // Fatal because the next line reads the first element. Exactly one line also rules out a
      // refusal that is logged twice.
      ASSERT_EQ(lines.size(), 1u) << c.typed;
      EXPECT_EQ(lines[0].code, 11252);
    }
  }
  EXPECT_FALSE(assign_checked("auth_method_name", nullptr));
  // A check alone never changes the store.
  EXPECT_NE(find_auth_method("SIMPLE"), nullptr);
  // Still the method of the last accepted row, so neither the refused null nor the lookup has
  // touched the store.
  EXPECT_EQ(store().get_auth_method(), AUTH_METHOD_AD_FOREST);
}

TEST_F(Config_test,
       setters_write_lock_and_readers_read_lock_the_instrumented_lock) {
  // The counters are compared as differences, since setting up the state may already have used the
  // lock.
  long writes = fake_services::write_waits();
  long reads = fake_services::read_waits();
  long unlocks = fake_services::unlocks();
  store().set<Variable::referral>(false);
  EXPECT_EQ(fake_services::write_waits(), writes + 1);
  { Config_read_guard read(store()); }
  EXPECT_EQ(fake_services::read_waits(), reads + 1);
  // One unlock for the setter and one for the read guard, whose braces above end its life before
  // this count is taken.
  EXPECT_EQ(fake_services::unlocks(), unlocks + 2);
}

}  // namespace
