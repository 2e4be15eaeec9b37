// Logins through the stand-in host with a server_host that names a domain
// and nothing else: the servers come from the SRV records of a real DNS
// server (dnsmasq), two test directories behind them, and the logins fail
// over from one to the other. Runs in a private network whose resolver
// configuration names only that DNS server; without one it is skipped, as
// the machine's resolver must not be asked.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "discovery_servers.h"
#include "login_host.h"
#include "private_network.h"
#include "private_network_main.h"
#include "test_directory.h"
#include "test_dns.h"

namespace {

Private_network g_network;

Discovery_servers g_servers;

class Servers_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_servers.start(
        g_network, "dirgate_login_discovery", {},
        [](const Test_directory &a, const Test_directory &b) {
          // The same two servers for a directory and for a
          // domain's controllers.
          std::vector<Dns_srv_record> records;
          for (const char *name :
               {"_ldap._tcp.quarn.test", "_ldap._tcp.dc._msdcs.quarn.test"}) {
            records.push_back({name, "ldap-b.quarn.test", b.port(), 1, 0});
            records.push_back({name, "ldap-a.quarn.test", a.port(), 0, 0});
          }
          return records;
        });
  }
  void TearDown() override { g_servers.stop(); }
};

class Discovery_login : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (!g_servers.skip.empty()) GTEST_SKIP() << g_servers.skip;
    ASSERT_TRUE(g_servers.error.empty()) << g_servers.error;
    for (Test_directory *d : {g_servers.a.get(), g_servers.b.get()})
      ASSERT_TRUE(d->start()) << d->error();
  }

  static std::string url(const Test_directory &directory, const char *name) {
    return std::string("ldap://") + name + ":" +
           std::to_string(directory.port());
  }

  std::string servers(Login_host &plugin) {
    quarn::Result_set rows =
        plugin.host().query("SHOW STATUS LIKE 'dirgate_servers'");
    if (rows.rows.size() != 1) return "(no row)";
    return rows.rows[0].at(1).value_or("NULL");
  }
};

TEST_P(Discovery_login, logins_find_the_servers_and_fail_over_between_them) {
  const std::string entry = GetParam();
  const std::string a = url(*g_servers.a, "ldap-a.quarn.test");
  const std::string b = url(*g_servers.b, "ldap-b.quarn.test");
  Login_host plugin;
  plugin.set_startup_options({{"server_host", entry},
                              {"bind_base_dn", "dc=quarn,dc=test"},
                              {"init_pool_size", "2"},
                              {"log_status", "4"}});
  ASSERT_TRUE(plugin.start());
  EXPECT_EQ(plugin.variable("server_host"), entry);
  std::vector<std::string> found = plugin.texts(11252);
  bool logged = false;
  for (const std::string &text : found)
    logged = logged || text.find("DNS SRV records of ") != std::string::npos;
  EXPECT_TRUE(logged) << "the start logs what the entry resolved to";

  EXPECT_TRUE(plugin.login("alice", "alice-pass", "").accepted);
  EXPECT_FALSE(plugin.login("alice", "wrong-pass").accepted);
  EXPECT_EQ(servers(plugin),
            entry + ": " + a + " answering, " + b + " answering");

  // The first server goes; the pool's connections to it are dead, and the
  // login that meets one starts the pool again on the other.
  g_servers.a->stop();
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
  std::string standing = servers(plugin);
  EXPECT_EQ(standing.rfind(entry + ": " + a + " resting ", 0), 0u) << standing;
  EXPECT_NE(standing.find(", " + b + " answering"), std::string::npos)
      << standing;

  // Back again: logins go on whichever of the two they reach.
  ASSERT_TRUE(g_servers.a->start()) << g_servers.a->error();
  EXPECT_TRUE(plugin.login("alice", "alice-pass").accepted);
}

INSTANTIATE_TEST_SUITE_P(Entries, Discovery_login,
                         ::testing::Values("dns-srv:quarn.test",
                                           "ad-srv:quarn.test", "dns-srv:"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                           std::string name;
                           for (const char *c = p.param; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c)))
                               name += *c;
                           return name;
                         });

}  // namespace

int main(int argc, char **argv) {
  return run_in_private_network(g_network, argc, argv, new Servers_environment);
}
