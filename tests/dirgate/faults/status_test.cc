/* dirgate's status variables through SHOW STATUS, after a scripted run of
 * logins against dirgate's test variant (dirgate_probe.so, which can end a
 * server's rest at once): every counter equals what the script did, the
 * pool's figures follow its failed start and its recovery, and the server's
 * text follows it into its rest and out of it; a server that accepts and
 * never answers reads as one that gave no answer, rests, and is probed
 * again once its rest is over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "directory_suite.h"
#include "host/host.h"
#include "login_host.h"
#include "probe_library.h"
#include "silent_server.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

const std::string BASE = "ou=Logins," + Test_directory::base_dn();

class Status : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    start_directory("dirgate_status", {LOGIN_DATA_DIR "/directory.ldif"});
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(probe_.loaded()) << DIRGATE_PROBE_PATH;
    quarn::Host_options options;
    for (const auto &[name, value] : directory_options(BASE, false))
      options.startup_options["dirgate_" + name] = value;
    options.startup_options["dirgate_init_pool_size"] = "2";
    options.startup_options["dirgate_max_pool_size"] = "4";
    host_ = std::make_unique<quarn::Host>(options);
    host_->query("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
    for (const char *user : {"john", "loner", "nobody"})
      host_->query(std::string("CREATE USER '") + user +
                   "' IDENTIFIED WITH dirgate");
    // john's group: the account his login proceeds as.
    host_->query(
        "CREATE USER dba IDENTIFIED WITH dirgate; GRANT PROXY ON dba TO john");
  }
  void TearDown() override {
    host_.reset();
    if (directory_ != nullptr && !directory_->running()) directory_->start();
  }

  /* SHOW STATUS LIKE 'dirgate%' as name -> value. */
  std::map<std::string, std::string> status() {
    std::map<std::string, std::string> values;
    quarn::Result_set rows = host_->query("SHOW STATUS LIKE 'dirgate%'");
    for (const std::vector<quarn::Cell> &row : rows.rows)
      values[row.at(0).value_or("NULL")] = row.at(1).value_or("NULL");
    return values;
  }

  bool login(const char *user, const char *password) {
    return host_->login(user, password, "127.0.0.1").accepted;
  }

  Probe_library probe_;  // before the host, which goes first
  std::unique_ptr<quarn::Host> host_;
};

TEST_F(Status, CountersAndStandingsFollowWhatTheLoginsMet) {
  const std::string server =
      "ldap://127.0.0.1:" + std::to_string(directory_->port());
  std::map<std::string, std::string> before = status();
  EXPECT_EQ(before.size(), 27u);
  EXPECT_EQ(before["dirgate_pool_starts"], "1");
  EXPECT_EQ(before["dirgate_pool_connections_idle"], "2");
  EXPECT_EQ(before["dirgate_servers"], server + " answering");

  EXPECT_TRUE(login("john", "john-pw"));    // as the group's account, dba
  EXPECT_TRUE(login("loner", "loner-pw"));  // in no group: as itself
  EXPECT_FALSE(login("john", "wrong-pw"));
  EXPECT_FALSE(login("nobody", "nobody-pw"));
  directory_->stop();
  EXPECT_FALSE(login("john", "john-pw"));
  std::map<std::string, std::string> down = status();
  ASSERT_TRUE(directory_->start()) << directory_->error();

  const std::map<std::string, std::string> counted = {
      {"dirgate_logins_accepted", "1"},
      {"dirgate_logins_accepted_mapped", "1"},
      {"dirgate_logins_rejected_wrong_password", "1"},
      {"dirgate_logins_rejected_unknown_user", "1"},
      {"dirgate_logins_rejected_directory_unreachable", "1"},
      {"dirgate_logins_rejected_service_account", "0"},
      {"dirgate_logins_rejected_user_search", "0"},
      {"dirgate_logins_rejected_group_search", "0"},
      {"dirgate_logins_rejected_no_listed_group", "0"},
      {"dirgate_logins_rejected_no_free_connection", "0"},
      {"dirgate_logins_rejected_malformed_request", "0"},
      {"dirgate_logins_rejected_tls_failed", "0"},
      {"dirgate_logins_rejected_throttled", "0"},
      {"dirgate_logins_rejected_other", "0"},
      {"dirgate_throttled_names", "0"},
      // The dead connection made the login rebuild the pool, which failed
      // with the directory down; the login's own connection failed too.
      {"dirgate_pool_starts", "2"},
      {"dirgate_pool_failed_starts", "1"},
      {"dirgate_pool_connections_idle", "0"},
      {"dirgate_pool_connections_lent", "0"},
      {"dirgate_private_connections_opened", "0"},
  };
  for (const auto &[name, value] : counted)
    EXPECT_EQ(down[name], value) << name;
  // The first pool's two connections, both idle again (the login gave its
  // dead one back) when the login rebuilt the pool.
  EXPECT_EQ(down["dirgate_pool_connections_retired"], "2");
  // The failed start waits 1 s for the next one (whole seconds, rounded up;
  // 0 once that second has passed).
  EXPECT_TRUE(down["dirgate_pool_next_start_in"] == "1" ||
              down["dirgate_pool_next_start_in"] == "0")
      << down["dirgate_pool_next_start_in"];
  EXPECT_NE(down["dirgate_service_binds_skipped"], "0");
  EXPECT_TRUE(down["dirgate_servers"].starts_with(server + " resting "))
      << down["dirgate_servers"];
  EXPECT_TRUE(
      down["dirgate_servers"].ends_with(" s (Can't contact LDAP server)"))
      << down["dirgate_servers"];

  // The rest ends: the next connection probes the server, which answers;
  // the pool's back-off has passed, so that login starts the pool again.
  probe_.end_server_rests();
  EXPECT_EQ(status()["dirgate_servers"],
            server + " due for a probe (Can't contact LDAP server)");
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(login("john", "john-pw"));
  std::map<std::string, std::string> after = status();
  EXPECT_EQ(after["dirgate_servers"], server + " answering");
  EXPECT_EQ(after["dirgate_pool_starts"], "3");
  EXPECT_EQ(after["dirgate_pool_failed_starts"], "1");
  EXPECT_EQ(after["dirgate_pool_connections_idle"], "2");
  EXPECT_EQ(after["dirgate_pool_next_start_in"], "0");
  EXPECT_EQ(after["dirgate_logins_accepted_mapped"], "2");

  // Uninstalled, the variables are gone; installed again, they count from
  // the new start.
  host_->query("UNINSTALL PLUGIN dirgate");
  EXPECT_TRUE(status().empty());
  host_->query("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
  EXPECT_EQ(status()["dirgate_logins_accepted_mapped"], "0");
}

/* Texts of the error-log lines with `code` that hold `part`. */
int lines_with(const quarn::Host &host, int code, const std::string &part) {
  int found = 0;
  for (const quarn::Log_entry &entry : host.error_log())
    if (entry.code == code && entry.text.find(part) != std::string::npos)
      ++found;
  return found;
}

TEST_F(Status, ATlsFailureCountsApartAndAFixedCaPathServesTheNextLogin) {
  const std::string answering =
      "ldap://127.0.0.1:" + std::to_string(directory_->port()) + " answering";
  // A CA file that goes away after it was set: the library cannot build a
  // TLS context. Then a readable CA that did not sign the server's
  // certificate: the session fails. Neither is the server's fault.
  const std::string gone = directory_->folder() + "/gone-ca.pem";
  ASSERT_EQ(std::system(("cp " + directory_->ca_file() + " " + gone).c_str()),
            0);
  host_->query("SET GLOBAL dirgate_log_status = 4");
  host_->query("SET GLOBAL dirgate_tls = ON");
  struct Case {
    std::string ca_path;
    bool remove_before_login;
  };
  const Case cases[] = {{gone, true}, {directory_->other_ca_file(), false}};
  int failures = 0;
  for (const Case &c : cases) {
    host_->query("SET GLOBAL dirgate_ca_path = '" + c.ca_path + "'");
    if (c.remove_before_login) {
      ASSERT_EQ(std::remove(c.ca_path.c_str()), 0);
    }
    host_->clear_error_log();
    EXPECT_FALSE(login("john", "john-pw")) << c.ca_path;
    ++failures;
    std::map<std::string, std::string> now = status();
    EXPECT_EQ(now["dirgate_logins_rejected_tls_failed"],
              std::to_string(failures))
        << c.ca_path;
    EXPECT_EQ(now["dirgate_logins_rejected_directory_unreachable"], "0")
        << c.ca_path;
    EXPECT_EQ(now["dirgate_servers"], answering) << c.ca_path;
    EXPECT_EQ(lines_with(*host_, 15134, "TLS session failed"), 1) << c.ca_path;
    EXPECT_EQ(lines_with(*host_, 15134, "dirgate_ca_path"), 1) << c.ca_path;
  }
  // Fixed: the very next login is served, with nothing to wait out.
  host_->query("SET GLOBAL dirgate_ca_path = '" + directory_->ca_file() + "'");
  EXPECT_TRUE(login("john", "john-pw"));
  EXPECT_EQ(status()["dirgate_logins_rejected_tls_failed"], "2");
}

TEST_F(Status, AChangeOfAConnectionSettingEndsEveryRest) {
  const std::string server =
      "ldap://127.0.0.1:" + std::to_string(directory_->port());
  directory_->stop();
  EXPECT_FALSE(login("john", "john-pw"));
  ASSERT_TRUE(directory_->start()) << directory_->error();
  ASSERT_TRUE(status()["dirgate_servers"].starts_with(server + " resting "));
  // Assigning the value in force changes nothing, and ends nothing.
  host_->query("SET GLOBAL dirgate_tls = OFF");
  EXPECT_TRUE(status()["dirgate_servers"].starts_with(server + " resting "));
  host_->query("SET GLOBAL dirgate_ca_path = '" + directory_->ca_file() + "'");
  EXPECT_EQ(status()["dirgate_servers"], server + " answering");
  EXPECT_TRUE(login("john", "john-pw"));
}

TEST_F(Status, ASilentServerRestsIsProbedAndRestsAgain) {
  Silent_server silent;
  ASSERT_NE(silent.port(), 0);
  const std::string answering =
      "ldap://127.0.0.1:" + std::to_string(directory_->port()) + " answering";
  const std::string silent_url = "ldap://" + silent.entry();
  const std::string unanswered = " (no answer within the time limit)";
  // The silent server listed first: the rebuilt pool's first connection
  // waits one time limit on it, then takes the directory.
  host_->query("SET GLOBAL dirgate_server_host = '" + silent.entry() +
               " 127.0.0.1:" + std::to_string(directory_->port()) + "'");
  EXPECT_TRUE(login("john", "john-pw"));
  std::string servers = status()["dirgate_servers"];
  EXPECT_TRUE(servers.starts_with(silent_url + " resting ")) << servers;
  EXPECT_TRUE(servers.ends_with(unanswered + "; " + answering)) << servers;

  // Its rest over, the next connection of a login's own probes it; the
  // others see it being probed until the probe fails and it rests again.
  probe_.end_server_rests();
  EXPECT_EQ(status()["dirgate_servers"],
            silent_url + " due for a probe" + unanswered + "; " + answering);
  host_->query("SET GLOBAL dirgate_max_pool_size = 0");
  std::atomic<bool> done{false};
  bool accepted = false;
  std::thread prober([&] {
    accepted = login("john", "john-pw");
    done = true;
  });
  const std::string probing =
      silent_url + " being probed" + unanswered + "; " + answering;
  bool seen_probing = false;
  while (!done && !seen_probing) {
    seen_probing = status()["dirgate_servers"] == probing;
    std::this_thread::sleep_for(20ms);
  }
  prober.join();
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(seen_probing) << "the probe was never seen under way";
  servers = status()["dirgate_servers"];
  EXPECT_TRUE(servers.starts_with(silent_url + " resting ")) << servers;
  EXPECT_EQ(status()["dirgate_private_connections_opened"], "1");
}

}  // namespace
