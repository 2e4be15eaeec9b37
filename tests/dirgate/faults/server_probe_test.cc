/* Servers that accept connections and never answer, against dirgate's test
 * variant (dirgate_probe.so) in the stand-in host. Every figure asserted is
 * a count of connections that reached the silent server (each one costs the
 * login that made it a full time limit), never a duration.
 *
 * - With the silent server listed before the test directory and 16 threads
 *   logging in, ending the silent server's rest (through the test variant,
 *   instead of waiting 30 s) lets exactly one connection probe it; the
 *   other logins go on to the directory and all of them are served.
 * - A pool start puts none of its connections on the silent server: a TCP
 *   accept does not count as an answer.
 * - A login whose pool start stalls in the TLS handshake does not wait for
 *   the same server again on its own connection, and the log says that no
 *   answer came, not that the certificate is wrong.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory_suite.h"
#include "host/host.h"
#include "login_host.h"
#include "login_load.h"
#include "probe_library.h"
#include "test_directory.h"

namespace {

using namespace std::chrono_literals;

constexpr int THREADS = 16;
constexpr int USERS = 64;
/* Rests ended one after the other in the half-open test. */
constexpr int RESTS = 2;
/* Bounds of the polling loops; reaching one is a failure, not a figure. */
constexpr auto WAIT_LIMIT = 60s;
constexpr auto RETURN_LIMIT = 60s;

/* Server_standing as dirgate_probe_server_standing returns it. */
enum Standing { UP = 0, RESTING = 1, PROBE_DUE = 2, PROBING = 3 };

/* A loopback port that accepts connections and never answers, and counts
 * them. arrivals() takes what waits in the listen backlog, keeps it open
 * and unanswered, and returns how many connections came since the server
 * was made. Nothing runs in the background; every socket closes with the
 * object. */
class Counting_silent_server {
 public:
  Counting_silent_server() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address),
             sizeof address) != 0 ||
        listen(listener_, 512) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) !=
            0 ||
        fcntl(listener_, F_SETFL, O_NONBLOCK) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~Counting_silent_server() {
    for (int fd : held_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  Counting_silent_server(const Counting_silent_server &) = delete;
  Counting_silent_server &operator=(const Counting_silent_server &) = delete;

  /* 0 when the socket could not be made. */
  int port() const { return port_; }
  /* "127.0.0.1:port", a server_host entry. */
  std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }

  int arrivals() {
    for (int taken = 0; taken < 4096; ++taken) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    return static_cast<int>(held_.size());
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

/* Polls `done` every 20 ms until it holds, at most WAIT_LIMIT. */
bool wait_until(const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

enum class Mode { POOLED, PRIVATE, AD_FOREST };

const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::POOLED:
      return "pooled";
    case Mode::PRIVATE:
      return "private";
    case Mode::AD_FOREST:
      return "ad_forest";
  }
  return "?";
}

void stop_or_abort(Login_load &load, const std::string &label) {
  if (load.stop(std::chrono::duration_cast<std::chrono::seconds>(RETURN_LIMIT)))
    return;
  ADD_FAILURE() << label << ": a login had not returned "
                << RETURN_LIMIT.count()
                << " s after the load was asked to stop (hung login)";
  std::fprintf(stderr, "%s: hung login; aborting\n", label.c_str());
  std::fflush(nullptr);
  std::abort();
}

void expect_as_the_directory_says(const Login_tally &t,
                                  const std::string &label) {
  EXPECT_GT(t.accepted, 0) << label;
  EXPECT_EQ(t.wrong_password_accepts, 0) << label;
  EXPECT_EQ(t.right_password_rejects, 0) << label;
  EXPECT_EQ(t.wrong_identity_accepts, 0) << label;
}

class Server_probe_suite : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    start_directory("dirgate_server_probe", USERS);
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(probe_.loaded()) << DIRGATE_PROBE_PATH << ": " << dlerror();
  }

  /* A host with dirgate_probe.so installed for `mode` at `server_host` and
   * an account per generated user; null when the installation failed.
   * `server_host` empty: none is set; `init_pool_size` empty: the
   * default. */
  std::unique_ptr<quarn::Host> make_host(Mode mode,
                                         const std::string &server_host,
                                         const std::string &init_pool_size,
                                         const std::string &log_status) {
    quarn::Host_options options;
    Dirgate_options dirgate =
        directory_options(Test_directory::base_dn(), true);
    if (server_host.empty())
      dirgate.erase("server_host");
    else
      dirgate["server_host"] = server_host;
    dirgate["log_status"] = log_status;
    dirgate["max_pool_size"] = mode == Mode::PRIVATE ? "0" : "1000";
    if (!init_pool_size.empty()) dirgate["init_pool_size"] = init_pool_size;
    dirgate["auth_method_name"] =
        mode == Mode::AD_FOREST ? "AD-FOREST" : "SIMPLE";
    for (const auto &[name, value] : dirgate)
      options.startup_options["dirgate_" + name] = value;
    auto host = std::make_unique<quarn::Host>(options);
    auto results =
        host->execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
    if (results.size() != 1 || !results[0].ok) return nullptr;
    create_generated_accounts(*host, USERS);
    return host;
  }

  /* THREADS right-password logins at once, one per generated user. */
  static Login_tally one_round(quarn::Host &host) {
    std::vector<Login_record> records(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        Login_record &r = records[t];
        r.user = t + 1;
        r.start = Load_clock::now();
        quarn::Login_result result =
            host.login(Test_directory::generated_uid(r.user),
                       Test_directory::generated_password(r.user), "127.0.0.1");
        r.end = Load_clock::now();
        r.accepted = result.accepted;
        r.wrong_identity =
            result.accepted &&
            result.external_user != Test_directory::generated_dn(r.user);
      });
    }
    for (std::thread &thread : threads) thread.join();
    return Login_load::tally(records);
  }

  /* Declared first: the hosts made from it go before it is unloaded. */
  Probe_library probe_;
};

class Silent_server_rest : public Server_probe_suite,
                           public testing::WithParamInterface<Mode> {};

/* Half-open: when the silent server's rest ends, the first connection to
 * come along probes it and the other logins keep using the directory, so
 * each rest costs one login one time limit, not every thread. Before
 * anything is known of the server, each thread meets it at most once. */
TEST_P(Silent_server_rest,
       WhenARestEndsOneConnectionProbesTheServerWhileTheOthersUseTheNext) {
  const std::string label =
      std::string("silent first, ") + mode_name(GetParam());
  Counting_silent_server silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silent_url = "ldap://" + silent.entry();
  // The pool starts empty and keeps what the logins open. While a rest is
  // over, the test ages the pool's idle connections (instead of waiting
  // POOL_IDLE_TIME): logins close them as they end, and pooled logins open
  // new ones through the pool, which meet the health record as the others'
  // connections do. The other modes have nothing idle to age.
  auto host = make_host(GetParam(), silent.entry() + " " + directory_server(),
                        "0", "1");
  ASSERT_NE(host, nullptr) << label << ": the plug-in did not install";

  Login_load load(*host, THREADS, USERS);
  auto rests_again = [&] {
    silent.arrivals();
    return probe_.standing(silent_url) == RESTING;
  };
  auto rests_again_after_aging = [&] {
    if (rests_again()) return true;
    probe_.age_idle_connections();
    return false;
  };
  // Once the server rests and every thread has finished a login begun
  // after that, no connection decided before the rest is still on its way.
  auto settled = [&] {
    Load_clock::time_point rested = Load_clock::now();
    return load.wait_for_every_thread_to_finish_one(rested,
                                                    rested + WAIT_LIMIT);
  };
  bool first_rest = wait_until(rests_again) && settled();
  int before_any_failure = silent.arrivals();
  std::vector<int> per_rest;
  bool rounds_done = first_rest;
  for (int rest = 0; rest < RESTS && rounds_done; ++rest) {
    int before = silent.arrivals();
    probe_.end_server_rests();
    // The probe times out on the silent server and a new rest begins.
    rounds_done = wait_until(rests_again_after_aging) && settled();
    per_rest.push_back(silent.arrivals() - before);
  }
  stop_or_abort(load, label);

  Login_tally all = Login_load::tally(load.records());
  print_tally(label, all);
  std::printf("[%s] connections to the silent server: %d at first",
              label.c_str(), before_any_failure);
  for (std::size_t i = 0; i < per_rest.size(); ++i)
    std::printf(", %d after rest %zu", per_rest[i], i + 1);
  std::printf("\n");
  std::fflush(stdout);

  ASSERT_TRUE(first_rest) << label << ": the silent server never came to rest";
  EXPECT_LE(before_any_failure, THREADS)
      << label << ": a thread met the silent server twice before its rest";
  ASSERT_TRUE(rounds_done)
      << label << ": after an ended rest the silent server did not rest again";
  for (std::size_t i = 0; i < per_rest.size(); ++i)
    EXPECT_EQ(per_rest[i], 1)
        << label << ", rest " << i + 1
        << ": connections that reached the silent server once its rest was "
           "over (one probe expected)";
  expect_as_the_directory_says(all, label);
}

INSTANTIATE_TEST_SUITE_P(Modes, Silent_server_rest,
                         testing::Values(Mode::POOLED, Mode::PRIVATE,
                                         Mode::AD_FOREST),
                         [](const testing::TestParamInfo<Mode> &info) {
                           return std::string(mode_name(info.param));
                         });

/* A silent server listed first takes one connection of the pool's start
 * (whose first bind times out) and no other: the start's other connections
 * and the logins that follow use the directory. */
TEST_F(Server_probe_suite, APoolStartPutsNoConnectionOnASilentServer) {
  Counting_silent_server silent;
  ASSERT_NE(silent.port(), 0);
  auto host = make_host(Mode::POOLED, silent.entry() + " " + directory_server(),
                        "10", "1");
  ASSERT_NE(host, nullptr) << "the plug-in did not install";
  EXPECT_EQ(silent.arrivals(), 1) << "connections of the pool's start";
  EXPECT_EQ(probe_.pool_live(), 10);

  Login_tally round = one_round(*host);
  print_tally("after a pool start past a silent server", round);
  EXPECT_EQ(round.accepted, THREADS);
  EXPECT_EQ(round.wrong_identity_accepts, 0);
  EXPECT_EQ(silent.arrivals(), 1) << "the resting server was tried again";
}

/* Entries of the host's error log whose text holds `part` and `other`. */
int count_lines_with(const quarn::Host &host, const std::string &part,
                     const std::string &other = "") {
  int found = 0;
  for (const quarn::Log_entry &entry : host.error_log())
    if (entry.text.find(part) != std::string::npos &&
        entry.text.find(other) != std::string::npos)
      ++found;
  return found;
}

/* Servers that complete the TCP connect and then send nothing, so that the
 * TLS handshake of ldaps stalls. The login's pool start (the server host was
 * just set) waits one time limit on each of them; the login's own
 * connection then passes them over instead of waiting on each again. */
TEST_F(Server_probe_suite,
       ALoginWaitsAtMostOneTimeLimitPerServerWhoseTlsHandshakeStalls) {
  struct Case {
    const char *what;
    Mode mode;
    int servers;
  };
  const Case cases[] = {
      {"simple, one server", Mode::POOLED, 1},
      {"simple, two servers", Mode::POOLED, 2},
      {"ad-forest, one server", Mode::AD_FOREST, 1},
  };
  for (const Case &c : cases) {
    std::vector<std::unique_ptr<Counting_silent_server>> silent;
    std::string hosts;
    for (int i = 0; i < c.servers; ++i) {
      silent.push_back(std::make_unique<Counting_silent_server>());
      ASSERT_NE(silent.back()->port(), 0) << c.what;
      hosts += (i == 0 ? "" : " ") + std::string("ldaps://") +
               silent.back()->entry();
    }
    // Installed without a server, so that the pool's first start runs in
    // the login.
    auto host = make_host(c.mode, "", "", "4");
    ASSERT_NE(host, nullptr) << c.what;
    auto set =
        host->execute("SET GLOBAL dirgate_server_host = '" + hosts + "'");
    ASSERT_TRUE(set.size() == 1 && set[0].ok) << c.what;
    host->clear_error_log();

    quarn::Login_result result =
        host->login(Test_directory::generated_uid(1),
                    Test_directory::generated_password(1), "127.0.0.1");
    EXPECT_FALSE(result.accepted) << c.what;
    for (int i = 0; i < c.servers; ++i) {
      const std::string url = "ldaps://" + silent[i]->entry();
      EXPECT_EQ(silent[i]->arrivals(), 1)
          << c.what << ": connections the login made to " << url;
      EXPECT_EQ(count_lines_with(*host, url,
                                 "; no answer came from the server within 5 s"),
                1)
          << c.what << ": the stall of " << url << " as the log tells it";
      EXPECT_EQ(count_lines_with(*host, url + " gave no answer within 5 s "
                                              "during this login"),
                1)
          << c.what << ": the own connection passing " << url << " over";
    }
    EXPECT_EQ(count_lines_with(*host, "dirgate_ca_path"), 0)
        << c.what << ": a server that sent nothing is no certificate fault";
  }
}

}  // namespace
