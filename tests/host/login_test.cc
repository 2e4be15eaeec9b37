// Accounts and logins through the sample authentication plug-in.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host_fixture.h"

using ::testing::HasSubstr;

namespace {

class Login_test : public Host_fixture {
 protected:
  void SetUp() override {
    Host_fixture::SetUp();
    host->query("INSTALL PLUGIN host_sample_auth SONAME 'host_sample.so'");
  }
};

TEST_F(Login_test, unknown_user_wrong_password_and_success) {
  host->query("CREATE USER 'ann' IDENTIFIED WITH host_sample_auth AS 'boss';"
              "CREATE USER 'bob' IDENTIFIED WITH host_sample_auth");
  quarn::Login_result unknown = host->login("nobody", "secret");
  EXPECT_FALSE(unknown.accepted);
  EXPECT_FALSE(host->login("ann", "wrong").accepted);
  EXPECT_FALSE(host->login("ann", "").accepted);

  quarn::Login_result ann = host->login("ann", "secret", "10.0.0.1");
  EXPECT_TRUE(ann.accepted);
  EXPECT_EQ(ann.authenticated_as, "boss");
  EXPECT_EQ(ann.external_user, "ext:ann");
  quarn::Login_result bob = host->login("bob", "secret");
  EXPECT_TRUE(bob.accepted);
  EXPECT_EQ(bob.authenticated_as, "bob") << "the host presets the login name";
}

TEST_F(Login_test, login_statement_reports_a_row) {
  host->query("CREATE USER 'ann' IDENTIFIED WITH host_sample_auth AS 'boss'");
  quarn::Result_set r = host->query(
      "LOGIN 'ann' IDENTIFIED BY 'secret' FROM 'client.example'; "
      "LOGIN 'ann' IDENTIFIED BY 'nope'");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"result", "authenticated_as", "external_user"}));
  EXPECT_EQ(r.rows, (std::vector<std::vector<quarn::Cell>>{{"rejected", std::nullopt, std::nullopt}}));
  EXPECT_EQ(host->query("LOGIN 'ann' IDENTIFIED BY 'secret'").rows,
            (std::vector<std::vector<quarn::Cell>>{{"accepted", "boss", "ext:ann"}}));
}

TEST_F(Login_test, account_statements_refuse_what_the_plugin_or_the_host_refuses) {
  struct Case {
    const char *statement;
    const char *want;
  } cases[] = {
      {"CREATE USER 'x' IDENTIFIED WITH host_sample_auth AS 'refuse'", "refused the authentication string"},
      {"CREATE USER 'x' IDENTIFIED WITH host_sample_auth AS 'invalid'", "invalid"},
      {"CREATE USER 'x' IDENTIFIED WITH nothing", "not an installed authentication plug-in"},
      {"DROP USER 'x'", "does not exist"},
  };
  for (const Case &c : cases) EXPECT_THAT(error_of(c.statement), HasSubstr(c.want)) << c.statement;
  host->query("CREATE USER 'x' IDENTIFIED WITH host_sample_auth");
  EXPECT_THAT(error_of("CREATE USER 'x' IDENTIFIED WITH host_sample_auth"), HasSubstr("already exists"));
  host->query("DROP USER 'x'");
  EXPECT_FALSE(host->login("x", "secret").accepted);
}

TEST_F(Login_test, logins_of_an_uninstalled_plugin_are_rejected) {
  host->query("CREATE USER 'ann' IDENTIFIED WITH host_sample_auth");
  host->query("UNINSTALL PLUGIN host_sample_auth");
  EXPECT_FALSE(host->login("ann", "secret").accepted);
}

TEST_F(Login_test, many_logins_run_at_once_each_with_its_own_outcome) {
  host->query("CREATE USER 'ann' IDENTIFIED WITH host_sample_auth AS 'boss'");
  constexpr int threads = 8, per_thread = 200;
  std::atomic<int> accepted{0}, rejected{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        bool good = (i + t) % 2 == 0;
        quarn::Login_result r = host->login("ann", good ? "secret" : "bad");
        if (r.accepted != good || (good && r.authenticated_as != "boss")) ++wrong;
        (r.accepted ? accepted : rejected)++;
      }
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(accepted + rejected, threads * per_thread);
  EXPECT_EQ(accepted, threads * per_thread / 2);
}

}  // namespace
