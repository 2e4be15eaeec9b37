// Accounts and logins through the sample authentication plug-in.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/account_service.h"
#include "host/log.h"
#include "host/services.h"
#include "host_fixture.h"
#include "service_registry.h"

using ::testing::HasSubstr;

namespace {

// Runs accounts and logins on a host with host_sample_auth installed, both as SQL statements and
// as direct calls of Host::login. The plug-in checks the password and may name another account to
// proceed as, taken from the authentication string; the host then decides whether that account
// exists and is granted. SetUp starts the host before it installs the plug-in, which must be there
// before an account can be created with it. Each test creates its own accounts. A refusal shows as
// a statement error, a "rejected" row or a warning in the error log, depending on how the login
// was made.
class Login_test : public Host_fixture {
 protected:
  void SetUp() override {
    Host_fixture::SetUp();
    host->query("INSTALL PLUGIN host_sample_auth SONAME 'host_sample.so'");
  }
};

// 'ann' is proved by the plug-in and proceeds as 'boss' (her authentication
// string), which the host allows only through a proxy grant.
const char *const ANN_AS_BOSS =
    "CREATE USER 'ann' IDENTIFIED WITH host_sample_auth AS 'boss';"
    "CREATE USER 'boss' IDENTIFIED WITH host_sample_auth;"
    "GRANT PROXY ON 'boss' TO 'ann'";

TEST_F(Login_test, unknown_user_wrong_password_and_success) {
  host->query(ANN_AS_BOSS);
  host->query("CREATE USER 'bob' IDENTIFIED WITH host_sample_auth");
  quarn::Login_result unknown = host->login("nobody", "secret");
  EXPECT_FALSE(unknown.accepted);
  EXPECT_FALSE(host->login("ann", "wrong").accepted);
  EXPECT_FALSE(host->login("ann", "").accepted);

  quarn::Login_result ann = host->login("ann", "secret", "10.0.0.1");
  EXPECT_TRUE(ann.accepted);
  // The account to proceed as comes from ann's authentication string, while external_user is built
  // from the login name, so it still says ann.
  EXPECT_EQ(ann.authenticated_as, "boss");
  EXPECT_EQ(ann.external_user, "ext:ann");
  quarn::Login_result bob = host->login("bob", "secret");
  EXPECT_TRUE(bob.accepted);
  EXPECT_EQ(bob.authenticated_as, "bob") << "the host presets the login name";
}

TEST_F(Login_test, login_statement_reports_a_row) {
  host->query(ANN_AS_BOSS);
  // Of several statements, query gives the result of the last one, so only the rejected login's
  // row is compared. A wrong password is a normal result with NULL in the other columns, not a
  // statement error.
  quarn::Result_set r = host->query(
      "LOGIN 'ann' IDENTIFIED BY 'secret' FROM 'client.example'; "
      "LOGIN 'ann' IDENTIFIED BY 'nope'");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"result", "authenticated_as",
                                                 "external_user"}));
  EXPECT_EQ(r.rows, (std::vector<std::vector<quarn::Cell>>{
                        {"rejected", std::nullopt, std::nullopt}}));
  EXPECT_EQ(
      host->query("LOGIN 'ann' IDENTIFIED BY 'secret'").rows,
      (std::vector<std::vector<quarn::Cell>>{{"accepted", "boss", "ext:ann"}}));
}

TEST_F(Login_test,
       account_statements_refuse_what_the_plugin_or_the_host_refuses) {
  struct Case {
    std::string statement;
    const char *want;
  } cases[] = {
      {"CREATE USER 'x' IDENTIFIED WITH host_sample_auth AS 'refuse'",
       "refused the authentication string"},
      {"CREATE USER 'x' IDENTIFIED WITH host_sample_auth AS 'invalid'",
       "invalid"},
      {"CREATE USER 'x' IDENTIFIED WITH nothing",
       "not an installed authentication plug-in"},
      {"DROP USER 'x'", "does not exist"},
      {"CREATE USER '" + std::string(97, 'a') +
           "' IDENTIFIED WITH host_sample_auth",
       "is refused: an account name is at most 96 bytes, this one 97"},
      {"GRANT PROXY ON 'boss' TO 'x'", "User 'x' does not exist"},
      {"REVOKE PROXY ON 'boss' FROM 'x'",
       "There is no grant PROXY ON 'boss' for user 'x'"},
      {"SHOW GRANTS FOR 'x'", "User 'x' does not exist"},
  };
  // The cases depend on each other: the refused CREATE USER statements must leave no account 'x'
  // behind, or the later "does not exist" cases would fail.
  for (const Case &c : cases)
    EXPECT_THAT(error_of(c.statement), HasSubstr(c.want)) << c.statement;
  host->query("CREATE USER 'x' IDENTIFIED WITH host_sample_auth");
  EXPECT_THAT(error_of("CREATE USER 'x' IDENTIFIED WITH host_sample_auth"),
              HasSubstr("already exists"));
  host->query("DROP USER 'x'");
  // The password is the one the plug-in accepts, so the rejection comes from the dropped account.
  EXPECT_FALSE(host->login("x", "secret").accepted);
}

// A login that the plug-in hands another account proceeds only as an
// account that exists and that the login's account holds a proxy grant on.
TEST_F(Login_test, a_login_proceeds_as_another_account_only_by_a_proxy_grant) {
  host->query("CREATE USER 'ann' IDENTIFIED WITH host_sample_auth AS 'boss'");
  // Logs ann in with the right password and returns the verdict followed directly by the text of
  // the warnings it caused. The log is cleared first, so earlier attempts add nothing. An accepted
  // login must therefore log no warning, or the text would no longer equal "accepted as boss".
  auto outcome = [&] {
    host->clear_error_log();
    quarn::Login_result r = host->login("ann", "secret");
    std::string lines;
    for (const quarn::Log_entry &e : host->error_log())
      if (e.priority == QUARN_LOG_PRIO_WARNING) lines += e.text;
    return (r.accepted ? "accepted as " + r.authenticated_as : "rejected: ") +
           lines;
  };
  const std::string missing =
      "rejected: Login of 'ann' as 'boss' rejected: account 'boss' does not "
      "exist";
  const std::string no_grant =
      "rejected: Login of 'ann' as 'boss' rejected: 'ann' holds no GRANT "
      "PROXY ON 'boss' TO 'ann'";
  // Neither the account nor the grant exists yet; the missing account is what gets reported.
  EXPECT_EQ(outcome(), missing);
  // GRANT PROXY requires the receiving account to exist, but not the one it is granted on.
  host->query("GRANT PROXY ON 'boss' TO 'ann'");
  EXPECT_EQ(outcome(), missing) << "a grant does not make the account";
  host->query("CREATE USER 'boss' IDENTIFIED WITH host_sample_auth");
  // The grant made before 'boss' existed takes effect once the account is created.
  EXPECT_EQ(outcome(), "accepted as boss");
  EXPECT_EQ(host->query("LOGIN 'ann' IDENTIFIED BY 'secret'").rows.at(0).at(1),
            "boss");
  // The result is that of the second statement: 'boss' has no row, since a grant is listed for the
  // account that receives it.
  EXPECT_EQ(host->query("SHOW GRANTS FOR 'ann'; SHOW GRANTS FOR 'boss'").rows,
            (std::vector<std::vector<quarn::Cell>>{}));
  quarn::Result_set grants = host->query("SHOW GRANTS FOR 'ann'");
  EXPECT_EQ(grants.columns, std::vector<std::string>{"Grants for ann"});
  EXPECT_EQ(grants.rows, (std::vector<std::vector<quarn::Cell>>{
                             {"GRANT PROXY ON 'boss' TO 'ann'"}}));

  host->query("REVOKE PROXY ON 'boss' FROM 'ann'");
  // With 'boss' still there and the password right, only the missing grant can be the cause.
  EXPECT_EQ(outcome(), no_grant);
  EXPECT_EQ(host->query("LOGIN 'ann' IDENTIFIED BY 'secret'").rows.at(0).at(0),
            "rejected");
  // A grant on a dropped account does not pass to one created later under
  // its name.
  host->query(
      "GRANT PROXY ON 'boss' TO 'ann'; DROP USER 'boss';"
      "CREATE USER 'boss' IDENTIFIED WITH host_sample_auth");
  // Dropping 'boss' removed the grant along with the account. This differs from the grant made
  // earlier on a name that had no account yet, which did take effect.
  EXPECT_EQ(outcome(), no_grant);
  EXPECT_TRUE(host->query("SHOW GRANTS FOR 'ann'").rows.empty());
  EXPECT_FALSE(host->login("ann", "wrong").accepted);
}

// The plug-in gets the name as a C string: 'dave\0evil' would reach it as
// 'dave', another account, and be accepted with its password.
TEST_F(Login_test, names_with_a_zero_byte_are_refused_and_the_session_goes_on) {
  host->query("CREATE USER 'dave' IDENTIFIED WITH host_sample_auth");
  // Kept as the reference row that each later login of 'dave' must reproduce.
  const quarn::Result_set dave_accepted =
      host->query("LOGIN 'dave' IDENTIFIED BY 'secret'");
  ASSERT_EQ(dave_accepted.rows.at(0).at(0), "accepted");
  // In these literals \\0 is a backslash and a 0 in the SQL text, which the host's parser turns
  // into a zero byte. The messages show that byte as the same two characters, so the error text
  // itself holds no zero.
  struct Case {
    const char *statement;
    const char *want;
  } cases[] = {
      {"CREATE USER 'dave\\0evil' IDENTIFIED WITH host_sample_auth AS 'root'",
       "User 'dave\\0evil' is refused: an account name cannot hold a zero "
       "byte"},
      {"CREATE USER '\\0' IDENTIFIED WITH host_sample_auth",
       "User '\\0' is refused: an account name cannot hold a zero byte"},
      {"LOGIN 'dave\\0evil' IDENTIFIED BY 'secret'",
       "Login of 'dave\\0evil' refused: an account name cannot hold a zero "
       "byte"},
      {"LOGIN 'dave\\0' IDENTIFIED BY 'secret'",
       "Login of 'dave\\0' refused: an account name cannot hold a zero byte"},
      {"LOGIN 'dave' IDENTIFIED BY 'secret' FROM 'localhost\\0evil'",
       "Login of 'dave' refused: a client host cannot hold a zero byte"},
      {"DROP USER 'dave\\0evil'",
       "User 'dave\\0evil' is refused: an account name cannot hold a zero "
       "byte"},
  };
  for (const Case &c : cases) {
    // Both statements go in one call, so the second result shows that a refusal neither ends the
    // batch nor disturbs the session.
    auto results = host->execute(std::string(c.statement) +
                                 "; LOGIN 'dave' IDENTIFIED BY 'secret'");
    // Must stop the test on failure, because both results are indexed below.
    ASSERT_EQ(results.size(), 2u) << c.statement;
    EXPECT_FALSE(results[0].ok) << c.statement;
    EXPECT_EQ(results[0].error, c.want) << c.statement;
    EXPECT_TRUE(results[1].ok)
        << "after " << c.statement << ": " << results[1].error;
    EXPECT_EQ(results[1].result->rows, dave_accepted.rows)
        << "after " << c.statement;
  }

  // Called directly, the host refuses the same logins before any plug-in
  // sees them, and says why in the error log.
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows it; a plain literal converted to std::string
  // would end at the zero and give just "dave".
  const struct {
    std::string user, client_host, want;
  } direct[] = {
      {"dave\0evil"s, "localhost",
       "Login of 'dave\\0evil' refused: an account name cannot hold a zero "
       "byte"},
      {"dave\0"s, "localhost",
       "Login of 'dave\\0' refused: an account name cannot hold a zero byte"},
      {"dave", "localhost\0evil"s,
       "Login of 'dave' refused: a client host cannot hold a zero byte"},
  };
  for (const auto &c : direct) {
    host->clear_error_log();
    // The password is right and 'dave' exists, so only the zero byte can cause the refusal.
    EXPECT_FALSE(host->login(c.user, "secret", c.client_host).accepted)
        << c.want;
    std::vector<quarn::Log_entry> log = host->error_log();
    // Exactly one entry is expected: the refusal itself, with nothing logged by a further login
    // step.
    ASSERT_EQ(log.size(), 1u) << c.want;
    EXPECT_EQ(log[0].text, c.want);
    EXPECT_EQ(log[0].priority, QUARN_LOG_PRIO_WARNING);
  }
  EXPECT_TRUE(host->login("dave", "secret").accepted);
}

TEST_F(Login_test, logins_of_an_uninstalled_plugin_are_rejected) {
  host->query("CREATE USER 'ann' IDENTIFIED WITH host_sample_auth");
  host->query("UNINSTALL PLUGIN host_sample_auth");
  // The account outlives its plug-in, but with nothing left to check the password the login is
  // rejected.
  EXPECT_FALSE(host->login("ann", "secret").accepted);
}

TEST_F(Login_test, many_logins_run_at_once_each_with_its_own_outcome) {
  host->query(ANN_AS_BOSS);
  constexpr int threads = 8, per_thread = 200;
  // The workers only count in atomics; the expectations are checked on the main thread after all
  // of them have joined.
  std::atomic<int> accepted{0}, rejected{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Good and bad passwords alternate, and neighbouring threads start with opposite ones:
        // thread 0 is good at even i, thread 1 at odd i. Each thread thus makes 100 good logins
        // out of 200.
        bool good = (i + t) % 2 == 0;
        quarn::Login_result r = host->login("ann", good ? "secret" : "bad");
        // Counts a login whose verdict does not match its password, and a good one that proceeds
        // as another account than 'boss', as could happen if concurrent logins shared state.
        if (r.accepted != good || (good && r.authenticated_as != "boss"))
          ++wrong;
        (r.accepted ? accepted : rejected)++;
      }
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(accepted + rejected, threads * per_thread);
  // Of 8 * 200 = 1600 logins, half, 800, carry the right password.
  EXPECT_EQ(accepted, threads * per_thread / 2);
}

}  // namespace

// The accounts service (account_service.h) answers only while a statement
// of the calling thread's session holds the accounts: outside one, a
// plug-in gets no pointer into accounts that may change under it.
TEST_F(Login_test, accounts_service_answers_only_within_a_statement) {
  // The account and its grant both exist, so the answers below can come only from the missing
  // statement, not from a failed lookup.
  host->query(ANN_AS_BOSS);
  registry_service *registry = quarn::registry_bootstrap()->acquire();
  service_handle handle = nullptr;
  // The service can be acquired outside a statement too; it is its calls that answer
  // QUARN_ACCOUNTS_UNAVAILABLE.
  ASSERT_EQ(registry->acquire(QUARN_SERVICE_ACCOUNTS, &handle), 0);
  auto *accounts = static_cast<quarn_accounts_service *>(handle);
  char plugin[64];
  char auth_string[64];
  size_t length = 0;
  EXPECT_EQ(accounts->lookup("ann", plugin, sizeof plugin, auth_string,
                             sizeof auth_string, &length),
            QUARN_ACCOUNTS_UNAVAILABLE);
  EXPECT_EQ(accounts->may_proceed_as("ann", "boss"),
            QUARN_ACCOUNTS_UNAVAILABLE);
  // The handle goes back first, because it is released through the registry that is itself
  // released next.
  registry->release(handle);
  quarn::registry_bootstrap()->release(registry);
}
