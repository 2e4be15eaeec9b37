// Connections against a real directory (tests/support): the logged URL, the
// order and effect of the handle's options, StartTLS with the right and a
// wrong CA, LDAP over TLS on port 636, and a directory that is down,
// frozen or stalls in the TLS handshake.
#include "connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "config.h"
#include "connection_open.h"
#include "connection_records.h"
#include "fake_services.h"
#include "fixed_text.h"
#include "ldap_error.h"
#include "log_server.h"
#include "server_health.h"
#include "server_list.h"
#include "silent_server.h"
#include "test_directory.h"

using namespace dirgate;

// The store the test's connection options are made from.
Ldap_config g_ldap_config;

namespace {

using namespace std::chrono_literals;

/* One directory for the whole binary; stopped and removed at exit, also
 * after failures. */
class Directory_environment : public ::testing::Environment {
 public:
  // Nothing is asserted here: the outcome is kept in static strings, so that each test's own SetUp
  // can decide between skipping (a dependency is missing) and failing (the directory did not
  // start). After a failed start the object still exists, but start_error is set and the fixture
  // stops before using it.
  void SetUp() override {
    skip_reason = Test_directory::missing_dependency();
    if (!skip_reason.empty()) return;
    Test_directory_options options;
    options.name = "dirgate_connection_test";
    directory = std::make_unique<Test_directory>(options);
    if (!directory->start()) start_error = directory->error();
  }
  // Destroying the directory here, rather than leaving it to the destructors of statics, does it
  // while GoogleTest is still running.
  void TearDown() override { directory.reset(); }

  // Static, because the fixture has no pointer to the environment object. They are written once,
  // before the first test, and only read until TearDown.
  static inline std::string skip_reason;
  static inline std::string start_error;
  static inline std::unique_ptr<Test_directory> directory;
};

// Gives each test its own logger and connection records, while the directory and g_ldap_config are
// shared by the whole binary. What a test changes in those two is still changed for the next one.
class Connection_test : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT leaves this method early and the test body does not run, but
  // TearDown still does. It then deletes a logger_ that is still null, which is harmless.
  void SetUp() override {
    if (!Directory_environment::skip_reason.empty())
      GTEST_SKIP() << "no test directory: "
                   << Directory_environment::skip_reason;
    ASSERT_TRUE(Directory_environment::start_error.empty())
        << Directory_environment::start_error;
    directory_ = Directory_environment::directory.get();
    // The test that stops the directory can leave it stopped when its restart fails, so each test
    // starts it again if needed.
    if (!directory_->running()) {
      ASSERT_TRUE(directory_->start()) << directory_->error();
    }
    // Installed before the logger is made and removed after it is deleted, so the logger exists
    // only while the fake services are in place.
    fake_services::install();
    logger_ = new Logger_server(6);
  }
  void TearDown() override {
    delete logger_;
    fake_services::uninstall();
  }

  /* Options as the store would give them, for the test directory. */
  Ldap_connection_options options_for(int port, bool tls,
                                      const std::string &ca) {
    // Only host, port, TLS and CA are replaced below. Other fields keep what g_ldap_config holds
    // at this moment, including values set by an earlier test, so a test that depends on another
    // field, such as referral or omit_port_in_url, must set it itself.
    Ldap_connection_options options(g_ldap_config, *logger_, records_);
    // EXPECT and not ASSERT: an ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(copy_text(options.host, directory_->host().c_str()).ok());
    options.port = port;
    options.tls = tls;
    EXPECT_TRUE(copy_text(options.ca_path, ca.c_str()).ok());
    return options;
  }

  /* A simple bind as the directory's root: proves the connection works. */
  int bind_root(Ldap_connection &connection) {
    // A local copy, since berval wants a pointer to non-const characters. It has to outlive the
    // bind call, as `credentials` only points into it.
    std::string password = directory_->root_password();
    berval credentials{password.size(), password.data()};
    return ldap_sasl_bind_s(connection.handle,
                            Test_directory::root_dn().c_str(), LDAP_SASL_SIMPLE,
                            &credentials, nullptr, nullptr, nullptr);
  }

  // Borrowed from Directory_environment; the fixture must not delete it.
  Test_directory *directory_ = nullptr;
  // Owned by the fixture, from SetUp to TearDown. Options built by options_for are given this
  // logger, so they should not be used after the test.
  Logger_server *logger_ = nullptr;
  // GoogleTest makes a new fixture object for each test, so server health noted here belongs to
  // one test. Within a test, all connections made from options_for share it.
  Connection_records records_;
};

// The store is changed again after the options are built. If the options read through to the
// store, the host would be empty and TLS off by the time they are checked.
TEST_F(Connection_test, options_are_a_snapshot_of_the_store) {
  g_ldap_config.set<Variable::server_host>("dir.example");
  g_ldap_config.set<Variable::server_port>(1389);
  g_ldap_config.set<Variable::ca_path>("/etc/ca.pem");
  g_ldap_config.set<Variable::tls>(true);
  g_ldap_config.set<Variable::referral>(true);
  Ldap_connection_options options(g_ldap_config, *logger_, records_);
  g_ldap_config.set<Variable::server_host>("");
  g_ldap_config.set<Variable::tls>(false);
  EXPECT_STREQ(options.host, "dir.example");
  EXPECT_EQ(options.port, 1389);
  EXPECT_STREQ(options.ca_path, "/etc/ca.pem");
  EXPECT_TRUE(options.tls);
  EXPECT_TRUE(options.referral);
  EXPECT_EQ(options.time_limit, 5);
  EXPECT_FALSE(options.omit_port_in_url);
  auto lines = fake_services::lines();
  // ASSERT, because the next line indexes the first element.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].code, 11784);
}

TEST_F(Connection_test, a_plain_connection_is_configured_and_usable) {
  for (bool referral : {false, true}) {
    // The counts at the end of the loop body expect exactly one URL line, so the lines of the
    // previous round must go first.
    fake_services::clear_lines();
    Ldap_connection_options options =
        options_for(directory_->port(), false, "");
    // Set after options_for, which would otherwise leave the value found in the store.
    options.referral = referral;
    Ldap_connection connection;
    ASSERT_TRUE(connect_ldap(options, &connection).ok());
    ASSERT_NE(connection.handle, nullptr);
    EXPECT_NE(connection.id[0], '\0');

    int version = 0, time_limit = 0, size_limit = 0;
    // Starts at -1 because 0 is the expected answer: if ldap_get_option failed and wrote nothing,
    // the check below would still notice. The other numbers start at 0 for the same reason, as
    // they are expected to be 3 or 5.
    int referrals = -1;
    // For the two time-outs the library allocates a timeval and hands it over, so both are
    // released with ldap_memfree below.
    timeval *network = nullptr, *operation = nullptr;
    ldap_get_option(connection.handle, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_get_option(connection.handle, LDAP_OPT_TIMELIMIT, &time_limit);
    ldap_get_option(connection.handle, LDAP_OPT_SIZELIMIT, &size_limit);
    ldap_get_option(connection.handle, LDAP_OPT_REFERRALS, &referrals);
    ldap_get_option(connection.handle, LDAP_OPT_NETWORK_TIMEOUT, &network);
    ldap_get_option(connection.handle, LDAP_OPT_TIMEOUT, &operation);
    EXPECT_EQ(version, 3);
    EXPECT_EQ(time_limit, 5);
    EXPECT_EQ(size_limit, 5);
    // The library never chases referrals itself; the connection records
    // whether its searches follow them (subtree_search.h).
    EXPECT_EQ(referrals, 0) << referral;
    EXPECT_EQ(connection.follow_referrals, referral);
    // Both pointers are read two lines on, so a missing value has to end the test here.
    ASSERT_NE(network, nullptr);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(network->tv_sec, 5);
    EXPECT_EQ(operation->tv_sec, 5);
    ldap_memfree(network);
    ldap_memfree(operation);

    // The size limit of the handle reaches the server: more than five
    // entries are asked for, five come back with "size limit exceeded".
    // (The directory's root is above limits, so an ordinary account asks;
    // a size limit of -1 in the call means "the handle's".)
    berval reader{std::strlen("reader-pass"),
                  const_cast<char *>("reader-pass")};
    ASSERT_EQ(
        ldap_sasl_bind_s(connection.handle,
                         ("cn=reader," + Test_directory::base_dn()).c_str(),
                         LDAP_SASL_SIMPLE, &reader, nullptr, nullptr, nullptr),
        LDAP_SUCCESS);
    // A search that ends with an error code can still deliver a result. Here it holds the entries
    // sent before the limit was reached, so it is counted and must be freed although rc is not
    // LDAP_SUCCESS.
    LDAPMessage *result = nullptr;
    int rc =
        ldap_search_ext_s(connection.handle, Test_directory::base_dn().c_str(),
                          LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                          nullptr, nullptr, nullptr, -1, &result);
    EXPECT_EQ(rc, LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(connection.handle, result), 5);
    ldap_msgfree(result);

    std::string url = "ldap://127.0.0.1:" + std::to_string(directory_->port());
    EXPECT_EQ(fake_services::lines_with(url).size(), 1u);
    EXPECT_TRUE(fake_services::lines_with("Starting TLS.").empty());
  }
}

TEST_F(Connection_test, connection_ids_differ) {
  Ldap_connection_options options = options_for(directory_->port(), false, "");
  std::set<std::string> ids;
  // Each connection is destroyed at the end of its round, so the IDs must differ between
  // connections that follow one another, not just between ones open together. The set drops
  // duplicates: five rounds with one repeated ID would leave four.
  for (int i = 0; i < 5; ++i) {
    Ldap_connection connection;
    ASSERT_TRUE(connect_ldap(options, &connection).ok());
    ids.insert(connection.id);
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(Connection_test,
       the_logged_url_shows_the_scheme_and_the_port_unless_omitted) {
  // `logged` is the expected text for the log and `opened` the expected list of URLs to connect
  // to. They are kept apart because the log text may hide the port and keeps the host list largely
  // as configured.
  struct Case {
    const char *host;
    int port;
    bool omit;
    const char *logged;
    const char *opened;
  };
  const Case cases[] = {
      {"dir.example", 389, false, "ldap://dir.example:389",
       "ldap://dir.example:389"},
      {"dir.example", 636, false, "ldaps://dir.example:636",
       "ldaps://dir.example:636"},
      {"dir.example", 3269, false, "ldaps://dir.example:3269",
       "ldaps://dir.example:3269"},
      {"dir.example:1389", 389, true, "ldap://dir.example:1389",
       "ldap://dir.example:1389"},
      {"dir.example", 1389, true, "ldap://dir.example",
       "ldap://dir.example:1389"},
      {"a b:1 c", 389, false, "ldap://a b:1 c:389",
       "ldap://a:389 ldap://b:1 ldap://c:389"},
      {"::1", 389, false, "ldap://[::1]:389", "ldap://[::1]:389"},
      {"[::1]:1389", 389, true, "ldap://[::1]:1389", "ldap://[::1]:1389"},
      // Each entry chooses its own scheme: by URL, else by its port.
      {"dc1:636 dc2:3269 dc3", 389, false, "ldaps://dc1:636 dc2:3269 dc3:389",
       "ldaps://dc1:636 ldaps://dc2:3269 ldap://dc3:389"},
      {"ldaps://dc1", 389, true, "ldaps://dc1", "ldaps://dc1:636"},
      {"ldaps://dc1", 389, false, "ldaps://dc1:636", "ldaps://dc1:636"},
      {"dc1:1636", 389, false, "ldap://dc1:1636", "ldap://dc1:1636"},
      {"ldap://dc1 ldaps://dc2:1636", 636, false,
       "ldap://dc1 ldaps://dc2:1636:636", "ldap://dc1:389 ldaps://dc2:1636"},
      {"ldap://dc1:3269", 389, true, "ldap://dc1:3269", "ldap://dc1:3269"},
      {"LDAPS://dc1:1636", 389, false, "ldaps://dc1:1636", "ldaps://dc1:1636"},
  };
  for (const Case &c : cases) {
    // The port given here is only a placeholder, replaced below. Just the two text functions are
    // called and not connect_ldap, so the hosts in the table need not exist.
    Ldap_connection_options options = options_for(389, false, "");
    EXPECT_TRUE(copy_text(options.host, c.host).ok());
    options.port = c.port;
    options.omit_port_in_url = c.omit;
    EXPECT_EQ(connection_log_url(options), c.logged) << c.host;
    EXPECT_EQ(connection_url_list(options), c.opened) << c.host;
  }
}

TEST_F(Connection_test, an_empty_host_makes_no_handle) {
  Ldap_connection_options options = options_for(directory_->port(), false, "");
  // Emptied after options_for, which has filled in the directory's host. The failure has to come
  // from the settings step, before there is any handle.
  options.host[0] = '\0';
  Ldap_connection connection;
  EXPECT_EQ(connect_ldap(options, &connection).failed_step(),
            Failed_step::SETTINGS);
  EXPECT_EQ(connection.handle, nullptr);
  auto lines = fake_services::lines_with(
      "LDAP server host is not set, Skip LDAP connection creation.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 11252);
  EXPECT_EQ(lines[0].priority, 3);
}

TEST_F(Connection_test, a_host_with_url_characters_is_refused) {
  // A URL scheme alone is accepted, as the table of logged URLs shows, but a path, a query, a user
  // part or a percent escape is not. The remaining entries have an unsupported scheme, a port
  // above 65535 and a port that is not a number.
  for (const char *host : {"127.0.0.1/??base", "user@127.0.0.1", "127.0.0.1%2f",
                           "ldaps://127.0.0.1/cn=x", "ftp://127.0.0.1",
                           "127.0.0.1:99999", "127.0.0.1:x"}) {
    Ldap_connection_options options =
        options_for(directory_->port(), false, "");
    EXPECT_TRUE(copy_text(options.host, host).ok());
    Ldap_connection connection;
    EXPECT_EQ(connect_ldap(options, &connection).failed_step(),
              Failed_step::SETTINGS)
        << host;
    EXPECT_EQ(connection.handle, nullptr) << host;
  }
}

TEST_F(Connection_test, the_first_reachable_of_several_hosts_is_used) {
  Ldap_connection_options options = options_for(directory_->port(), false, "");
  // The entries are separated by a space and tried in order. The first is expected to refuse the
  // connection, so the test reaches the second one.
  std::string hosts = "127.0.0.1:1 " + directory_->host();
  EXPECT_TRUE(copy_text(options.host, hosts.c_str()).ok());
  Ldap_connection connection;
  ASSERT_TRUE(connect_ldap(options, &connection).ok());
  EXPECT_EQ(bind_root(connection), LDAP_SUCCESS);
  // The connection's URL names the server in use, not the first one configured.
  EXPECT_EQ(connection.url, directory_->url());
}

TEST_F(Connection_test, a_server_that_failed_rests_while_another_is_listed) {
  const int port = Silent_server::closed_port();
  ASSERT_NE(port, 0);
  const std::string down = "ldap://127.0.0.1:" + std::to_string(port);
  // Starts from a known state, so that the mark checked after the first connection comes from that
  // connection.
  records_.health.mark_up(down);
  Ldap_connection_options options = options_for(directory_->port(), false, "");
  std::string hosts =
      "127.0.0.1:" + std::to_string(port) + " " + directory_->host();
  EXPECT_TRUE(copy_text(options.host, hosts.c_str()).ok());

  Ldap_connection first;
  ASSERT_TRUE(connect_ldap(options, &first).ok());
  // connect_ldap succeeded through the second entry, yet it recorded the failure of the first. The
  // second connection below depends on this mark.
  EXPECT_TRUE(records_.health.is_down(down));
  auto failover = fake_services::lines_with("LDAP server " + down + " failed");
  ASSERT_EQ(failover.size(), 1u);
  EXPECT_EQ(failover[0].priority, 2) << "a failover is a warning";

  // Without this, the failure line of the first connection would still be found and the check that
  // the resting server is not tried would fail.
  fake_services::clear_lines();
  Ldap_connection second;
  ASSERT_TRUE(connect_ldap(options, &second).ok());
  EXPECT_EQ(
      fake_services::lines_with(down + " failed less than 30 s ago").size(),
      1u);
  // The opening parenthesis matters: it tells the line for a fresh failure from the "failed less
  // than 30 s ago" line that was counted just above.
  EXPECT_TRUE(
      fake_services::lines_with("LDAP server " + down + " failed (").empty())
      << "the resting server is not tried";
  // is_down takes the time to judge by, so the end of the rest can be checked with a time in the
  // future instead of sleeping. One second is added to be clearly past the limit.
  auto later = std::chrono::steady_clock::now() + SERVER_REST_TIME + 1s;
  EXPECT_FALSE(records_.health.is_down(down, later))
      << "tried again after its rest";

  // Alone in the list, a resting server is still tried.
  Ldap_connection_options alone = options;
  EXPECT_TRUE(
      copy_text(alone.host, ("127.0.0.1:" + std::to_string(port)).c_str())
          .ok());
  Ldap_connection third;
  EXPECT_FALSE(connect_ldap(alone, &third).ok());
  // The URL is filled in although the connection failed, which shows that the server was tried.
  EXPECT_EQ(third.url, down);
  records_.health.mark_up(down);
}

TEST_F(Connection_test, a_silent_server_whose_tls_never_starts_is_passed_over) {
  Silent_server silent;
  ASSERT_NE(silent.port(), 0);
  Ldap_connection_options options =
      options_for(directory_->port(), true, directory_->ca_file());
  std::string hosts = silent.entry() + " " + directory_->host();
  EXPECT_TRUE(copy_text(options.host, hosts.c_str()).ok());
  Ldap_connection connection;
  ASSERT_TRUE(connect_ldap(options, &connection).ok());
  EXPECT_EQ(connection.url, directory_->url());
  EXPECT_EQ(bind_root(connection), LDAP_SUCCESS);
  // Health is recorded by full URL, so the scheme has to be put in front of the host and port of
  // the entry.
  EXPECT_TRUE(records_.health.is_down("ldap://" + silent.entry()));
  records_.health.mark_up("ldap://" + silent.entry());
}

/* A loopback server that agrees to StartTLS and then never speaks again,
 * as a directory that stops between answering the StartTLS request and the
 * TLS handshake. Serves one connection; every wait is bounded. */
class Stalling_start_tls {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. port_ is set only after every call has succeeded, which is why port() returning 0 means
  // failure. The thread starts last, once the socket it uses is listening.
  Stalling_start_tls() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr *>(&address),
             sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) !=
            0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ ends the waits in serve, join waits until the thread has left, and
  // only then is the listener closed, so the thread cannot poll a closed or reused descriptor.
  // After a failed constructor there is no thread to join, but a listener may still need closing.
  ~Stalling_start_tls() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  // The thread holds `this` and the object owns a descriptor, so a copy would close the same
  // socket twice.
  Stalling_start_tls(const Stalling_start_tls &) = delete;
  Stalling_start_tls &operator=(const Stalling_start_tls &) = delete;

  /* 0 when the socket could not be made. */
  int port() const { return port_; }

 private:
  /* Waits up to 60 s, in steps that notice stop_, for `fd` to be readable. */
  bool readable(int fd) {
    // 600 steps of 100 ms make the 60 s, and stop_ is seen within about one step. A client that
    // hangs up also ends the wait with true; the read that follows then returns 0 or an error.
    for (int step = 0; step < 600 && !stop_; ++step) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 100) > 0) return true;
    }
    return false;
  }

  // Runs on thread_. It answers only a request it can parse, and otherwise closes the client at
  // once.
  void serve() {
    if (!readable(listener_)) return;
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    unsigned char request[512];
    ssize_t got = readable(client) ? read(client, request, sizeof request) : 0;
    // LDAPMessage: SEQUENCE, its length (short or long form), then the
    // message ID as a one-byte INTEGER.
    std::size_t at = 2;
    // In the long form the low seven bits say how many length bytes follow. With 0x84 four bytes
    // follow, so the message ID starts at 2 + 4 = 6; in the short form it stays at 2.
    if (got > 1 && (request[1] & 0x80) != 0) at += request[1] & 0x7f;
    // The size check comes first, so that request[at + 2], the ID itself, is known to have been
    // read. `at` is at most 2 + 127, well inside the buffer. The ID is echoed in the answer
    // because the client matches responses to requests by it.
    if (got > static_cast<ssize_t>(at + 2) && request[at] == 0x02 &&
        request[at + 1] == 0x01) {
      // ExtendedResponse: success, empty matched DN and diagnostic.
      const unsigned char answer[] = {0x30, 0x0c, 0x02, 0x01, request[at + 2],
                                      0x78, 0x07, 0x0a, 0x01, 0x00,
                                      0x04, 0x00, 0x04, 0x00};
      // The socket is kept open on purpose: closing it would give the client an end of file and a
      // quick error instead of a stalled handshake.
      if (write(client, answer, sizeof answer) == sizeof answer)
        while (!stop_) std::this_thread::sleep_for(100ms);  // silent
    }
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic, since the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/* A server that stops answering in the middle of a TLS handshake fails the
 * connection (and the next server is tried) instead of holding the caller:
 * one that never answers an ldaps handshake, and one that agrees to StartTLS
 * and then says nothing. */
TEST_F(Connection_test,
       a_server_that_stalls_in_the_tls_handshake_is_passed_over) {
  Silent_server silent;
  Stalling_start_tls stalling;
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(stalling.port(), 0);
  // stalled_url serves both as the first entry of the host list and as the key looked up in the
  // health records. tls is false for ldaps because the scheme itself brings TLS, and true where
  // StartTLS is to be asked for.
  struct Case {
    const char *what;
    std::string stalled_url;
    bool tls;
  };
  const Case cases[] = {
      {"ldaps", "ldaps://" + silent.entry(), false},
      {"StartTLS", "ldap://127.0.0.1:" + std::to_string(stalling.port()), true},
  };
  for (const Case &c : cases) {
    Ldap_connection_options options =
        options_for(directory_->port(), c.tls, directory_->ca_file());
    std::string hosts = c.stalled_url + " " + directory_->host();
    EXPECT_TRUE(copy_text(options.host, hosts.c_str()).ok());
    Ldap_connection connection;
    // Run on another thread so that a handshake that hangs can be noticed here. The lambda uses
    // `options` and `connection` by reference, so this round must not end before it has finished.
    auto connected = std::async(std::launch::async, [&] {
      return connect_ldap(options, &connection).ok();
    });
    // A plain return would not help: the destructor of a future from std::async waits for its
    // task, so the test would hang after all. _Exit leaves without running destructors or flushing
    // streams, hence the fflush before it.
    if (connected.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the handshake holds the caller";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_TRUE(connected.get()) << c.what;
    EXPECT_EQ(connection.url, directory_->url()) << c.what;
    EXPECT_EQ(bind_root(connection), LDAP_SUCCESS) << c.what;
    EXPECT_TRUE(records_.health.is_down(c.stalled_url)) << c.what;
    records_.health.mark_up(c.stalled_url);
  }
}

/* A CA folder holding one copy of `ca_file`. */
std::string ca_folder(const std::string &parent, const std::string &name,
                      const std::string &ca_file) {
  // Can be repeated with the same name: an existing folder is accepted and the copy overwrites the
  // old one. File errors surface as exceptions from std::filesystem.
  std::string folder = parent + "/" + name;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(ca_file, folder + "/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  return folder;
}

TEST_F(Connection_test, start_tls_with_the_signing_ca_succeeds) {
  const std::string folder =
      ca_folder(directory_->folder(), "right-ca", directory_->ca_file());
  // The CA path may be a file or a folder, and both forms have to lead to a verified connection.
  for (const std::string &ca : {directory_->ca_file(), folder}) {
    fake_services::clear_lines();
    Ldap_connection_options options = options_for(directory_->port(), true, ca);
    Ldap_connection connection;
    ASSERT_TRUE(connect_ldap(options, &connection).ok()) << ca;
    EXPECT_EQ(fake_services::lines_with("Starting TLS.").size(), 1u);
    EXPECT_EQ(bind_root(connection), LDAP_SUCCESS);
    // Stays null when the handle has no TLS session. The bind above would succeed on a plain
    // connection too, so it does not prove encryption.
    void *session = nullptr;
    EXPECT_EQ(
        ldap_get_option(connection.handle, LDAP_OPT_X_TLS_SSL_CTX, &session),
        LDAP_OPT_SUCCESS);
    EXPECT_NE(session, nullptr) << "the connection is encrypted";
  }
}

TEST_F(Connection_test, start_tls_with_a_wrong_ca_fails_and_never_falls_back) {
  const std::string missing = directory_->folder() + "/no-such-ca.pem";
  const std::string folder =
      ca_folder(directory_->folder(), "wrong-ca", directory_->other_ca_file());
  // Three ways to fail: a CA file that did not sign the server's certificate, the same CA in a
  // folder, and a path that does not exist. The first two are found out during StartTLS, the last
  // one before it.
  for (const std::string &ca : {directory_->other_ca_file(), folder, missing}) {
    fake_services::clear_lines();
    Ldap_connection_options options = options_for(directory_->port(), true, ca);
    Ldap_connection connection;
    Status connected = connect_ldap(options, &connection);
    // The directory does accept plain connections, as other tests show, so a silent fallback would
    // appear here as success.
    EXPECT_EQ(connected.failed_step(), Failed_step::TLS) << ca;
    EXPECT_TRUE(connection.tls_failed) << ca;
    if (ca == missing) {
      // The CA cannot be loaded: the handle's TLS context fails before any
      // traffic, so neither the connection nor StartTLS is attempted.
      EXPECT_TRUE(fake_services::lines_with("Starting TLS.").empty());
    } else {
      EXPECT_EQ(fake_services::lines_with("StartTLS failed.").size(), 1u);
    }
    auto failures =
        fake_services::lines_with("Connection to the LDAP server failed.");
    ASSERT_EQ(failures.size(), 1u) << ca;
    EXPECT_EQ(failures[0].code, 11802);
  }
}

TEST_F(Connection_test, ldaps_on_port_636_speaks_tls_from_the_first_byte) {
  // Listening on 636 usually needs extra rights and the port may be taken, so the test is skipped
  // where it cannot be had.
  std::string reason = Test_directory::cannot_listen("127.0.0.2", 636);
  if (!reason.empty()) GTEST_SKIP() << reason;
  Test_directory_options extra_options;
  // A separate directory with its own name, since the shared one has no listener on port 636.
  extra_options.name = "dirgate_connection_test_ldaps";
  extra_options.extra_ldaps_address = "127.0.0.2";
  extra_options.extra_ldaps_port = 636;
  Test_directory ldaps(extra_options);
  ASSERT_TRUE(ldaps.start()) << ldaps.error();

  // tls stands for StartTLS. Port 636 already selects ldaps, so both values must connect the same
  // way; with true there is one extra line saying that StartTLS is not run.
  for (bool tls : {false, true}) {
    fake_services::clear_lines();
    Ldap_connection_options options = options_for(636, tls, ldaps.ca_file());
    EXPECT_TRUE(copy_text(options.host, "127.0.0.2").ok());
    Ldap_connection connection;
    ASSERT_TRUE(connect_ldap(options, &connection).ok()) << tls;
    // bind_root is not used because it sends the shared directory's password, and this is another
    // directory.
    std::string password = ldaps.root_password();
    berval credentials{password.size(), password.data()};
    EXPECT_EQ(ldap_sasl_bind_s(
                  connection.handle, Test_directory::root_dn().c_str(),
                  LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(fake_services::lines_with("ldaps://127.0.0.2:636").size(), 1u);
    EXPECT_FALSE(fake_services::lines_with("Port 636 or 3269").empty());
    EXPECT_TRUE(fake_services::lines_with("Starting TLS.").empty());
    EXPECT_EQ(fake_services::lines_with("StartTLS is not run").size(),
              tls ? 1u : 0u);
  }
  // The wrong CA fails on the ldaps listener too.
  Ldap_connection_options wrong =
      options_for(636, false, ldaps.other_ca_file());
  EXPECT_TRUE(copy_text(wrong.host, "127.0.0.2").ok());
  Ldap_connection connection;
  EXPECT_EQ(connect_ldap(wrong, &connection).failed_step(), Failed_step::TLS);
}

TEST_F(Connection_test, a_stopped_directory_fails_the_connection) {
  directory_->stop();
  Ldap_connection_options options = options_for(directory_->port(), false, "");
  Ldap_connection connection;
  Status connected = connect_ldap(options, &connection);
  // TLS is off, and the failure is still reported by connect_ldap itself rather than by a first
  // bind.
  EXPECT_EQ(connected.failed_step(), Failed_step::CONNECT);
  EXPECT_TRUE(is_connection_failure(connected.ldap_rc()))
      << ldap_err2string(connected.ldap_rc());
  EXPECT_FALSE(
      fake_services::lines_with("Connection to the LDAP server failed.")
          .empty());
  connection.close();
  // The options made before the stop are used again below, so the directory has to return on the
  // same port. The restart also leaves it running for later tests.
  ASSERT_TRUE(directory_->start()) << directory_->error();
  Ldap_connection again;
  ASSERT_TRUE(connect_ldap(options, &again).ok())
      << "same port after the restart";
  EXPECT_EQ(bind_root(again), LDAP_SUCCESS);
}

TEST_F(Connection_test, a_frozen_directory_fails_within_the_time_out) {
  // From here to thaw() results are only stored. An ASSERT in between could leave the test early
  // with the directory still frozen for the tests that follow.
  directory_->freeze();
  // The kernel still accepts the TCP connection; StartTLS and a bind get no
  // answer and end with the handle's time-out instead of hanging.
  Ldap_connection_options tls_options =
      options_for(directory_->port(), true, directory_->ca_file());
  Ldap_connection tls_connection;
  bool tls_failed = !connect_ldap(tls_options, &tls_connection).ok();

  Ldap_connection_options plain = options_for(directory_->port(), false, "");
  Ldap_connection connection;
  bool plain_failed = !connect_ldap(plain, &connection).ok();
  // Either outcome counts: connect_ldap may fail already, or it may succeed and the bind then
  // fails. In the first case no bind is made and LDAP_SERVER_DOWN stands in for its result.
  int bind_rc = plain_failed ? LDAP_SERVER_DOWN : bind_root(connection);
  directory_->thaw();

  EXPECT_TRUE(tls_failed);
  EXPECT_FALSE(is_ldap_success(bind_rc)) << ldap_err2string(bind_rc);
}

TEST_F(Connection_test, log_ldap_error_picks_the_kind_and_the_text) {
  // A result code of 0 adds nothing to the text; another code adds "LDAP error:" and the library's
  // description. Errors are logged with priority 1, warnings with 2, and INFO and DEBUG both with
  // 3.
  struct Case {
    Log_level level;
    int rc;
    long long priority;
    const char *text;
  };
  const Case cases[] = {
      {Log_level::DEBUG, 0, 3, "Plugin dirgate reported: 'Bind failed.'"},
      {Log_level::ERROR, LDAP_INVALID_CREDENTIALS, 1,
       "Plugin dirgate reported: 'Bind failed. LDAP error: Invalid "
       "credentials'"},
      {Log_level::WARNING, LDAP_SERVER_DOWN, 2,
       "Plugin dirgate reported: 'Bind failed. LDAP error: Can't contact LDAP "
       "server'"},
      {Log_level::INFO, 0, 3, "Plugin dirgate reported: 'Bind failed.'"},
  };
  for (const Case &c : cases) {
    fake_services::clear_lines();
    log_ldap_error(*logger_, 11800, c.level, c.rc);
    auto lines = fake_services::lines();
    ASSERT_EQ(lines.size(), 1u) << static_cast<int>(c.level);
    EXPECT_EQ(lines[0].priority, c.priority) << static_cast<int>(c.level);
    EXPECT_EQ(lines[0].text, c.text) << static_cast<int>(c.level);
  }
  // The fixture's logger starts at level 6, which let the DEBUG case above through. At 4 the same
  // call must log nothing.
  logger_->set_level(4);
  fake_services::clear_lines();
  log_ldap_error(*logger_, 11800, Log_level::DEBUG, 0);
  EXPECT_TRUE(fake_services::lines().empty()) << "debug needs level 5";
}

TEST_F(Connection_test, the_logging_helpers_name_the_place_of_their_call) {
  Ldap_connection connection;
  connection.url = "ldap://127.0.0.1:1";
  fake_services::clear_lines();
  // One call a line: the n-th line logged comes from line first + n.
  const long long first = __LINE__ + 1;
  log_ldap_error(*logger_, 11800, Log_level::ERROR, LDAP_SERVER_DOWN);
  log_ldap_error(*logger_, 11800, Log_level::DEBUG, 0, &connection);
  log_resting_server(*logger_, connection.url);
  auto lines = fake_services::lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].source_file, "connection_test.cc") << i;
    EXPECT_EQ(lines[i].source_line, first + static_cast<long long>(i)) << i;
    // TestBody is the method that TEST_F generates around this body, so it is the function the
    // calls are made from.
    EXPECT_EQ(lines[i].function, "TestBody") << i;
  }
}

// A SASL bind that needs more steps reports "in progress", which is not a failure, so it counts as
// success here.
TEST(Success_codes, are_success_and_sasl_bind_in_progress) {
  EXPECT_TRUE(is_ldap_success(LDAP_SUCCESS));
  EXPECT_TRUE(is_ldap_success(LDAP_SASL_BIND_IN_PROGRESS));
  for (int rc :
       {LDAP_OPERATIONS_ERROR, LDAP_INVALID_CREDENTIALS, LDAP_SERVER_DOWN, -1})
    EXPECT_FALSE(is_ldap_success(rc)) << rc;
}

}  // namespace

// Written out because the environment has to be registered before RUN_ALL_TESTS. GoogleTest takes
// ownership of it and deletes it.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Directory_environment);
  return RUN_ALL_TESTS();
}
