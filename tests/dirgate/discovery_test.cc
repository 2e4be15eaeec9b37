// Directory servers found through DNS SRV records: the entry forms, the
// RFC 2782 order, and connections to two real directories that a real DNS
// server (dnsmasq) lists, in a private network whose resolver
// configuration names only that server. The machine's own resolver is
// never asked: without the private network every case that looks a name
// up is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "connection_open.h"
#include "connection_records.h"
#include "discovery_servers.h"
#include "fake_services.h"
#include "fixed_text.h"
#include "log_server.h"
#include "private_network.h"
#include "private_network_main.h"
#include "server_discovery.h"
#include "server_health.h"
#include "server_list.h"
#include "test_directory.h"
#include "test_dns.h"

using namespace dirgate;

// The store the test's connection options are made from.
Ldap_config g_ldap_config;

namespace {

Private_network g_network;

/* The entry forms, without any lookup. */
TEST(Discovery_entry_test, entries_are_read_as_written) {
  struct Case {
    const char *text;
    Discovery_kind kind;
    bool ldaps;
    const char *domain;
    const char *srv_name; /* with the domain, or quarn.test when empty */
  };
  const Case cases[] = {
      {"dns-srv:quarn.test", Discovery_kind::LDAP, false, "quarn.test",
       "_ldap._tcp.quarn.test"},
      {"dns-srv:quarn.test.", Discovery_kind::LDAP, false, "quarn.test",
       "_ldap._tcp.quarn.test"},
      {"dns-srv:", Discovery_kind::LDAP, false, "", "_ldap._tcp.quarn.test"},
      {"ad-srv:quarn.test", Discovery_kind::DOMAIN_CONTROLLER, false,
       "quarn.test", "_ldap._tcp.dc._msdcs.quarn.test"},
      {"gc-srv:quarn.test", Discovery_kind::GLOBAL_CATALOG, false, "quarn.test",
       "_gc._tcp.quarn.test"},
      {"ldaps+dns-srv:quarn.test", Discovery_kind::LDAP, true, "quarn.test",
       "_ldap._tcp.quarn.test"},
      {"ldaps+ad-srv:", Discovery_kind::DOMAIN_CONTROLLER, true, "",
       "_ldap._tcp.dc._msdcs.quarn.test"},
      {"ldaps+gc-srv:quarn.test", Discovery_kind::GLOBAL_CATALOG, true,
       "quarn.test", "_gc._tcp.quarn.test"},
  };
  for (const Case &c : cases) {
    Discovery_entry entry;
    ASSERT_TRUE(read_discovery_entry(c.text, &entry)) << c.text;
    EXPECT_EQ(entry.text, c.text);
    EXPECT_EQ(entry.kind, c.kind) << c.text;
    EXPECT_EQ(entry.ldaps, c.ldaps) << c.text;
    EXPECT_EQ(entry.domain, c.domain) << c.text;
    std::string domain = entry.domain.empty() ? "quarn.test" : entry.domain;
    EXPECT_EQ(srv_name(entry.kind, domain), c.srv_name) << c.text;
  }
  // Servers, and what only looks like a discovery entry.
  for (const char *text : {"ldap1", "ldap://dns-srv", "dns-srv", "srv:x",
                           "ldaps+ldap1", "DNS-SRV:quarn.test", "ldaps:x"}) {
    Discovery_entry entry;
    EXPECT_FALSE(read_discovery_entry(text, &entry)) << text;
  }
  for (const char *domain : {"", "a/b", "quarn..test", ".quarn.test",
                             "quarn test", "quarn.test:389", "x)(y"})
    EXPECT_FALSE(is_valid_domain(domain)) << domain;
}

TEST(Discovery_entry_test, the_domain_of_a_dn_is_its_dc_parts) {
  struct Case {
    const char *dn;
    const char *domain;
  };
  const Case cases[] = {
      {"dc=quarn,dc=test", "quarn.test"},
      {"DC=quarn,DC=test", "quarn.test"},
      {"ou=People,dc=example,dc=com", "example.com"},
      {"ou=People,o=example", ""},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(domain_of_dn(c.dn), c.domain) << c.dn;
}

/* RFC 2782 order over many draws: priorities strictly, and within one the
 * first place in proportion to the weights (bounds far wider than the
 * spread of 20000 draws). */
TEST(Discovery_order_test, priorities_come_in_order_and_weights_in_proportion) {
  std::vector<Srv_record> records = {{1, 0, 389, "late"},
                                     {0, 30, 389, "heavy"},
                                     {0, 0, 389, "zero"},
                                     {0, 10, 389, "light"}};
  std::mt19937 random(2782);
  std::map<std::string, int> first;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    std::vector<Srv_record> ordered = order_srv_records(records, random);
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered.back().target, "late");
    ++first[ordered.front().target];
  }
  EXPECT_GT(first["heavy"], draws * 68 / 100);
  EXPECT_LT(first["heavy"], draws * 82 / 100);
  EXPECT_GT(first["light"], draws * 18 / 100);
  EXPECT_LT(first["light"], draws * 32 / 100);
  // Weight 0 keeps a small chance (1 in 41 here), never more.
  EXPECT_LT(first["zero"], draws * 6 / 100);
}

/* Two directories and the DNS server that lists them, shared by the
 * program; ended at exit. */
Discovery_servers g_servers;

class Servers_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_servers.start(g_network, "dirgate_discovery", {"wrong.quarn.test"},
                    [](const Test_directory &, const Test_directory &) {
                      return records();
                    });
  }
  void TearDown() override { g_servers.stop(); }

  /* Each name a case asks for, in a domain of its own. */
  static std::vector<Dns_srv_record> records() {
    int a = g_servers.a->port(), b = g_servers.b->port();
    int a_tls = g_servers.a->tls_port();
    return {
        // Listed highest priority first: the order is the records', not
        // the answer's.
        {"_ldap._tcp.quarn.test", "ldap-b.quarn.test", b, 10, 0},
        {"_ldap._tcp.quarn.test", "ldap-a.quarn.test", a, 0, 0},
        {"_ldap._tcp.dc._msdcs.quarn.test", "ldap-b.quarn.test", b, 0, 0},
        {"_gc._tcp.quarn.test", "ldap-a.quarn.test", a, 0, 0},
        {"_ldap._tcp.weights.test", "ldap-a.quarn.test", a, 5, 1},
        {"_ldap._tcp.weights.test", "ldap-b.quarn.test", b, 5, 3},
        {"_ldap._tcp.good-name.test", "ldap-a.quarn.test", a_tls, 0, 0},
        {"_ldap._tcp.wrong-name.test", "wrong.quarn.test", a_tls, 0, 0},
        {"_ldap._tcp.good-name-plain.test", "ldap-a.quarn.test", a, 0, 0},
        {"_ldap._tcp.wrong-name-plain.test", "wrong.quarn.test", a, 0, 0},
    };
  }
};

class Discovery_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_servers.skip.empty()) GTEST_SKIP() << g_servers.skip;
    ASSERT_TRUE(g_servers.error.empty()) << g_servers.error;
    for (Test_directory *d : {g_servers.a.get(), g_servers.b.get()}) {
      d->thaw();
      ASSERT_TRUE(d->start()) << d->error();
    }
    g_servers.dns->thaw();
    ASSERT_TRUE(g_servers.dns->start()) << g_servers.dns->error();
    fake_services::install();
    logger_ = std::make_unique<Logger_server>(6);
    g_ldap_config.set<Variable::bind_base_dn>("dc=quarn,dc=test");
  }
  void TearDown() override {
    // What dirgate logged, to read beside a failure.
    if (HasFailure())
      for (const Captured_line &line : fake_services::lines())
        std::printf("  log: %s\n", line.text.c_str());
    logger_.reset();
    fake_services::uninstall();
  }

  static std::string url_a() {
    return "ldap://ldap-a.quarn.test:" + std::to_string(g_servers.a->port());
  }
  static std::string url_b() {
    return "ldap://ldap-b.quarn.test:" + std::to_string(g_servers.b->port());
  }

  /* Options as the store gives them, with server_host `host`. */
  std::unique_ptr<Ldap_connection_options> options_for(
      const std::string &host) {
    g_ldap_config.set<Variable::server_host>(host.c_str());
    auto options = std::make_unique<Ldap_connection_options>(
        g_ldap_config, *logger_, records_);
    options->time_limit = 2;
    EXPECT_TRUE(
        copy_text(options->ca_path, g_servers.a->ca_file().c_str()).ok());
    return options;
  }

  /* The server a new connection reached; empty when none. */
  std::string connect(const Ldap_connection_options &options) {
    Ldap_connection connection;
    if (!connect_ldap(options, &connection).ok()) return "";
    return connection.url;
  }

  std::unique_ptr<Logger_server> logger_;
  /* Records of this test's own: no test sees another's failed servers or
   * looked-up names. */
  Connection_records records_;
};

TEST_F(Discovery_test, each_entry_asks_its_own_name) {
  std::string a_tls = std::to_string(g_servers.a->tls_port());
  struct Case {
    const char *host;
    const char *base_dn;
    std::string want;
  };
  const Case cases[] = {
      {"dns-srv:quarn.test", "dc=quarn,dc=test", url_a()},
      {"dns-srv:", "ou=People,dc=quarn,dc=test", url_a()},
      {"ad-srv:quarn.test", "dc=quarn,dc=test", url_b()},
      {"gc-srv:quarn.test", "", url_a()},
      {"ldaps+dns-srv:good-name.test", "",
       "ldaps://ldap-a.quarn.test:" + a_tls},
      // A listed server before the discovered ones stays first.
      {"127.0.0.1:7 dns-srv:quarn.test", "", url_a()},
  };
  for (const Case &c : cases) {
    g_ldap_config.set<Variable::bind_base_dn>(c.base_dn);
    EXPECT_EQ(connect(*options_for(c.host)), c.want) << c.host;
  }
}

TEST_F(Discovery_test, entries_that_find_no_server_connect_nowhere) {
  struct Case {
    const char *host;
    const char *base_dn;
    const char *logged; /* part of the error line */
  };
  const Case cases[] = {
      {"dns-srv:", "ou=People,o=quarn", "without a valid domain"},
      {"dns-srv:a/b", "", "without a valid domain"},
      {"dns-srv:nothing.test", "", "no server is known for LDAP server host"},
  };
  for (const Case &c : cases) {
    g_ldap_config.set<Variable::bind_base_dn>(c.base_dn);
    fake_services::clear_lines();
    EXPECT_EQ(connect(*options_for(c.host)), "") << c.host;
    EXPECT_EQ(fake_services::lines_with(c.logged).size(), 1u) << c.host;
  }
  EXPECT_EQ(
      fake_services::lines_with("The DNS SRV lookup of _ldap._tcp.nothing.test "
                                "(dns-srv:nothing.test) failed")
          .size(),
      1u);
}

TEST_F(Discovery_test,
       the_lower_priority_is_tried_first_and_the_higher_on_its_failure) {
  auto options = options_for("dns-srv:quarn.test");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(connect(*options), url_a());
  g_servers.a->stop();
  EXPECT_EQ(connect(*options), url_b());
  EXPECT_TRUE(records_.health.is_down(url_a()));
  // The failed one rests like a listed server: tried after the other.
  std::string described = describe_servers(*options);
  std::string start = "dns-srv:quarn.test: " + url_a() + " resting ";
  std::string end = " s (Can't contact LDAP server), " + url_b() + " answering";
  EXPECT_EQ(described.substr(0, start.size()), start) << described;
  ASSERT_GT(described.size(), end.size()) << described;
  EXPECT_EQ(described.substr(described.size() - end.size()), end) << described;
}

TEST_F(Discovery_test,
       a_discovered_server_that_hangs_hands_over_to_the_next_record) {
  auto options = options_for("dns-srv:quarn.test");
  EXPECT_EQ(connect(*options), url_a());
  g_servers.a->freeze();
  EXPECT_EQ(connect(*options), url_b());
  EXPECT_TRUE(records_.health.is_down(url_a()));
  EXPECT_EQ(fake_services::lines_with("LDAP server " + url_a() +
                                      " failed (Timed out), trying the next "
                                      "server.")
                .size(),
            1u);
}

TEST_F(Discovery_test, equal_priorities_share_the_connections_by_weight) {
  auto options = options_for("dns-srv:weights.test");
  std::map<std::string, int> reached;
  const int connections = 300;
  for (int i = 0; i < connections; ++i) ++reached[connect(*options)];
  EXPECT_EQ(reached[url_a()] + reached[url_b()], connections);
  // Weights 1 and 3: a quarter and three quarters, within wide bounds.
  EXPECT_GT(reached[url_b()], connections * 60 / 100);
  EXPECT_LT(reached[url_b()], connections * 90 / 100);
  EXPECT_GT(reached[url_a()], 0);
}

TEST_F(Discovery_test, a_dead_dns_server_leaves_the_last_good_list_in_force) {
  auto options = options_for("dns-srv:quarn.test");
  look_up_discovered_servers(*options);  // as a pool start does
  EXPECT_EQ(fake_services::lines_with("DNS SRV records of "
                                      "_ldap._tcp.quarn.test "
                                      "(dns-srv:quarn.test): ")
                .size(),
            1u);
  g_servers.dns->stop();
  fake_services::clear_lines();
  // A known list is not looked up again on the way of a connection.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(connect(*options), url_a());
  EXPECT_TRUE(fake_services::lines_with("DNS SRV").empty());
  // The next pool start, and the lookup of a list gone stale, fail.
  look_up_discovered_servers(*options);
  EXPECT_EQ(
      records_.discovery.refresh_due(
          *logger_, std::chrono::steady_clock::now() + DISCOVERY_REFRESH_TIME),
      1);
  // A name that nothing has read for twice that long is let be.
  EXPECT_EQ(records_.discovery.refresh_due(
                *logger_,
                std::chrono::steady_clock::now() + 3 * DISCOVERY_REFRESH_TIME),
            0);
  std::vector<Captured_line> warnings = fake_services::lines_with(
      "The DNS SRV lookup of _ldap._tcp.quarn.test (dns-srv:quarn.test) "
      "failed: ");
  ASSERT_EQ(warnings.size(), 2u);
  // The list kept, by priority.
  const std::string kept =
      "the servers it found before are kept: ldap-a.quarn.test:" +
      std::to_string(g_servers.a->port()) +
      " (priority 0, weight 0), ldap-b.quarn.test:" +
      std::to_string(g_servers.b->port()) + " (priority 10, weight 0).";
  EXPECT_NE(warnings[0].text.find(kept), std::string::npos) << warnings[0].text;
  EXPECT_EQ(connect(*options), url_a());
}

TEST_F(Discovery_test, every_server_failing_brings_the_next_lookup_forward) {
  auto options = options_for("dns-srv:quarn.test");
  look_up_discovered_servers(*options);
  // Half a minute on, a list that works is not looked up again before its
  // five minutes are over; one whose servers all failed is.
  auto later = std::chrono::steady_clock::now() + DISCOVERY_RETRY_TIME +
               std::chrono::seconds(5);
  EXPECT_EQ(records_.discovery.refresh_due(*logger_, later), 0);
  EXPECT_EQ(connect(*options), url_a());
  g_servers.a->stop();
  g_servers.b->stop();
  EXPECT_EQ(connect(*options), "");
  EXPECT_EQ(records_.discovery.refresh_due(*logger_, later), 1);
  EXPECT_EQ(fake_services::lines_with("DNS SRV records of "
                                      "_ldap._tcp.quarn.test")
                .size(),
            2u);
}

TEST_F(Discovery_test, the_certificate_must_name_the_host_the_record_names) {
  struct Case {
    const char *host;
    bool tls; /* StartTLS */
    bool accepted;
  };
  // wrong.quarn.test leads to 127.0.0.1 too, which the certificate names:
  // only a check against the record's name refuses it. (Not localhost:
  // libldap checks a certificate for localhost against the machine's own
  // name.)
  const Case cases[] = {
      {"ldaps+dns-srv:good-name.test", false, true},
      {"ldaps+dns-srv:wrong-name.test", false, false},
      {"dns-srv:good-name-plain.test", true, true},
      {"dns-srv:wrong-name-plain.test", true, false},
  };
  for (const Case &c : cases) {
    auto options = options_for(c.host);
    options->tls = c.tls;
    fake_services::clear_lines();
    EXPECT_EQ(!connect(*options).empty(), c.accepted) << c.host;
    if (!c.accepted) {
      EXPECT_FALSE(fake_services::lines_with("TLS").empty()) << c.host;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  return run_in_private_network(g_network, argc, argv, new Servers_environment);
}
