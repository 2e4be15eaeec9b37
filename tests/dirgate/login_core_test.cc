// The login core driven without a host: a Login_request made by hand, the
// store, the pool and the logger made as the plug-in's edge makes them, and
// the Login_outcome read back, against the test directory. The same cases
// run over a connection of the login's own (no pool) and over a started
// pool.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "connection_records.h"
#include "fake_services.h"
#include "ldap_authentication.h"
#include "log_server.h"
#include "pool.h"
#include "statistics.h"
#include "test_directory.h"
#include "variables.h"

using namespace dirgate;

namespace {

// Builds each login from its parts and runs it in the test's own process. SetUp fills a bare
// settings store, and run_cases puts the same table of requests through a new login object each
// time. The pool pointer decides the route: null makes the login open its own connection,
// otherwise it borrows one. The directory is started once for the suite, while settings, logger
// and records are new for each test.
const std::string BASE = Test_directory::base_dn();
const std::string ALICE = "uid=alice,ou=People," + BASE;

// An absent authentication string and an empty one are different inputs, hence the optional.
struct Case {
  const char *what;
  const char *name;
  const char *password;
  std::optional<std::string> auth_string;
  bool accepted;
  const char *authenticated_as;  // when accepted
  std::string external_user;     // when accepted
};

class Login_core : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only noted here. SetUp turns it into a skip, so that each test is reported as skipped with
    // the reason.
    skip_reason_ = Test_directory::missing_dependency();
    if (!skip_reason_.empty()) return;
    Test_directory_options options;
    options.name = "dirgate_login_core";
    directory_ = new Test_directory(options);
    // Kept as text because the start happens outside any test; SetUp then fails each test with it.
    if (!directory_->start()) start_error_ = directory_->error();
  }
  static void TearDownTestSuite() {
    // Null when the suite was skipped, and deleting a null pointer does nothing.
    delete directory_;
    directory_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    // Comes before the logger is made, and TearDown goes the other way round, so the logger never
    // outlives the services.
    fake_services::install();
    logger_ = std::make_unique<Logger_server>(2);
    config_.set<Variable::server_host>("127.0.0.1");
    config_.set<Variable::server_port>(directory_->port());
    config_.set<Variable::bind_base_dn>(BASE.c_str());
    config_.set<Variable::bind_root_dn>(Test_directory::root_dn().c_str());
    config_.set<Variable::bind_root_pwd>(directory_->root_password().c_str());
    config_.set<Variable::init_pool_size>(1);
    // A bare store holds no defaults: the variables' are given here.
    config_.set<Variable::user_search_attr>("uid");
    config_.set<Variable::group_search_attr>("cn");
    config_.set<Variable::group_search_filter>(DEFAULT_GROUP_SEARCH_FILTER);
  }
  void TearDown() override {
    logger_.reset();
    fake_services::uninstall();
  }

  /* Runs every case through a fresh login object on `pool`. */
  void run_cases(Ldap_connection_pool *pool, const char *label) {
    // In ALICE + "#admins=dba" the part before the # is the DN and the part after it maps a group
    // to an account, so alice, a member of admins, becomes dba. A list that names none of her
    // groups rejects her although the password is right.
    const std::vector<Case> cases = {
        {"right password, user searched, no list: as the first group", "alice",
         "alice-pass", std::nullopt, true, "admins", ALICE},
        {"wrong password", "alice", "wrong-pass", "", false, "", ""},
        {"unknown user", "nobody", "nobody-pass", "", false, "", ""},
        {"DN given, mapped by group", "alice", "alice-pass",
         ALICE + "#admins=dba", true, "dba", ALICE},
        {"listed group not found", "alice", "alice-pass", "#nogroup=x", false,
         "", ""},
    };
    for (const Case &c : cases) {
      Ldap_authentication login(Login_services{config_, *logger_, records_,
                                               records_.statistics, pool},
                                AUTH_METHOD_SIMPLE);
      Login_request request;
      request.name = c.name;
      request.password.assign(c.password, std::string(c.password).size());
      request.client_host = "127.0.0.1";
      request.auth_string = c.auth_string;
      Login_outcome outcome = login.run(request);
      EXPECT_EQ(outcome.accepted, c.accepted) << label << ": " << c.what;
      // Checked before rejected cases are left out, so the password must be gone from the request
      // after a refusal as well.
      EXPECT_TRUE(request.password.empty())
          << label << ": " << c.what << ": the login takes the password";
      // The remaining fields are given in the table for accepted logins only.
      if (!c.accepted) continue;
      EXPECT_EQ(outcome.authenticated_as, c.authenticated_as)
          << label << ": " << c.what;
      EXPECT_EQ(outcome.external_user, c.external_user)
          << label << ": " << c.what;
    }
  }

  // Static because the suite's setup and teardown run without a fixture object.
  static inline Test_directory *directory_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string start_error_;
  Ldap_config config_;
  std::unique_ptr<Logger_server> logger_;
  Connection_records records_;
};

TEST_F(Login_core, TakesAPlainRequestAndGivesAPlainOutcome) {
  config_.set<Variable::max_pool_size>(0);
  run_cases(nullptr, "own connection");

  config_.set<Variable::max_pool_size>(2);
  // Local to the test, so it is gone before TearDown destroys the logger it was given.
  Ldap_connection_pool pool(config_, *logger_, records_);
  ASSERT_TRUE(pool.init().ok());
  run_cases(&pool, "pooled");
  // The pool starts with one connection and the five logins run one after another, so each can
  // reuse it. A second idle connection, or none, would mean one was opened needlessly or not
  // returned.
  EXPECT_EQ(pool.get_idle_count(), 1u) << "every connection given back";
  EXPECT_EQ(pool.destroy(), Destroy_result::DESTROYED);
}

}  // namespace
