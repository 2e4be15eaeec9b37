// The service bind a pooled connection already holds is not sent again (a
// new connection holds it from the start: it is proved by that bind), as
// the directory's own log shows: the test directory logs every operation
// (slapd's stats level), and the binds and searches it received for each
// login are counted. A pooled login costs four operations (user search,
// user bind, service bind, group search) instead of five. The
// skip is only taken while it is sound: a changed service DN or password, a
// bind as anyone else (a refused one included) and a failed search all make
// the next login bind as the service account again, and the user's own bind
// is never skipped.
//
// The directory refuses anonymous searches, so a search run without the
// service bind it needs fails the login instead of passing unnoticed.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string READER_DN = "cn=reader," + BASE;

/* Binds and searches the directory received, each operation counted once
 * (slapd logs a bind on two lines). */
struct Operations {
  int binds = 0;
  int searches = 0;
};

/* Reads the directory's log from where the previous read stopped. */
class Operation_log {
 public:
  explicit Operation_log(std::string path) : path_(std::move(path)) { next(); }

  /* The operations logged since the previous call. Only whole lines are
   * read; slapd writes an operation's line when the request arrives, before
   * it answers, so a login that has returned is logged in full. */
  Operations next() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    std::string text(static_cast<std::size_t>(end - offset_), '\0');
    in.seekg(offset_);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    std::size_t last_line_end = text.rfind('\n');
    if (last_line_end == std::string::npos) return {};
    text.resize(last_line_end + 1);
    offset_ += static_cast<std::streamoff>(text.size());

    std::set<std::string> binds, searches;
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t to = text.find('\n', from);
      std::string line = text.substr(from, to - from);
      from = to + 1;
      // "... conn=1004 op=3 BIND dn=..." / "... conn=1004 op=4 SRCH base=..."
      std::size_t conn = line.find("conn=");
      std::size_t op = line.find(" op=", conn);
      if (conn == std::string::npos || op == std::string::npos) continue;
      std::size_t kind = line.find(' ', op + 1);
      if (kind == std::string::npos) continue;
      std::string id = line.substr(conn, kind - conn);
      if (line.compare(kind, 6, " BIND ") == 0) binds.insert(id);
      if (line.compare(kind, 6, " SRCH ") == 0) searches.insert(id);
    }
    return {static_cast<int>(binds.size()), static_cast<int>(searches.size())};
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

class Bind_reuse : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    Test_directory_options options;
    options.name = "dirgate_bind_reuse";
    options.require_authentication = true;
    start_directory(std::move(options));
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, true));
    plugin.set_startup_option("log_status", "6");
    // One connection: every login runs on the one the last login left.
    plugin.set_startup_option("init_pool_size", "1");
    plugin.set_startup_option("max_pool_size", "1");
  }

  int skipped_binds() const {
    int skipped = 0;
    for (const std::string &text : plugin.texts(11252))
      if (text.find("the bind is skipped") != std::string::npos) ++skipped;
    return skipped;
  }

  Login_host plugin;
};

struct Step {
  const char *what;
  /* Assigned before the login; null: nothing. */
  const char *variable;
  std::string value;
  const char *password;  // alice's login
  bool accepted;
  Operations expected;
  bool service_bind_skipped;
};

TEST_F(Bind_reuse, APooledLoginSkipsOnlyTheServiceBindItStillHolds) {
  ASSERT_TRUE(plugin.start());
  ASSERT_TRUE(plugin.create_account("alice", ""));
  const std::string &root_password = directory_->root_password();
  const std::vector<Step> steps = {
      {"first login: the pool's start proved the connection with the "
       "service bind, which the login keeps",
       nullptr,
       "",
       "alice-pass",
       true,
       {2, 2},
       true},
      {"next login: the group search's service bind is kept",
       nullptr,
       "",
       "alice-pass",
       true,
       {2, 2},
       true},
      {"the service password in force assigned again",
       "bind_root_pwd",
       root_password,
       "alice-pass",
       true,
       {2, 2},
       true},
      {"a changed service password is bound (and refused)",
       "bind_root_pwd",
       "not-the-password",
       "alice-pass",
       false,
       {1, 0},
       false},
      {"the right service password is bound again",
       "bind_root_pwd",
       root_password,
       "alice-pass",
       true,
       {3, 2},
       false},
      {"a wrong user password is still refused",
       nullptr,
       "",
       "wrong-pass",
       false,
       {1, 1},
       true},
      {"after a refused user bind the service account binds",
       nullptr,
       "",
       "alice-pass",
       true,
       {3, 2},
       false},
      {"a changed service DN is bound (and refused)",
       "bind_root_dn",
       READER_DN,
       "alice-pass",
       false,
       {1, 0},
       false},
      {"the other service account with its password",
       "bind_root_pwd",
       "reader-pass",
       "alice-pass",
       true,
       {3, 2},
       false},
      {"the other service account's bind is kept",
       nullptr,
       "",
       "alice-pass",
       true,
       {2, 2},
       true},
      {"a failed search",
       "bind_base_dn",
       "ou=Nowhere," + BASE,
       "alice-pass",
       false,
       {0, 1},
       true},
      {"after a failed search the service account binds",
       "bind_base_dn",
       BASE,
       "alice-pass",
       true,
       {3, 2},
       false},
      {"groups from the user's entry: searched bound as the user",
       "group_search_attr",
       "{GA}memberOf",
       "alice-pass",
       true,
       {1, 2},
       true},
      {"after a login left bound as the user the service account binds",
       nullptr,
       "",
       "alice-pass",
       true,
       {2, 2},
       false},
  };
  Operation_log operations(directory_->log_file());
  for (const Step &step : steps) {
    if (step.variable != nullptr) {
      ASSERT_TRUE(plugin.assign(step.variable, step.value)) << step.what;
    }
    plugin.clear_log();
    EXPECT_EQ(plugin.login("alice", step.password).accepted, step.accepted)
        << step.what;
    Operations got = operations.next();
    EXPECT_EQ(got.binds, step.expected.binds) << step.what;
    EXPECT_EQ(got.searches, step.expected.searches) << step.what;
    EXPECT_EQ(skipped_binds(), step.service_bind_skipped ? 1 : 0) << step.what;
  }
}

}  // namespace
