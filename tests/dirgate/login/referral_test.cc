// Referrals at the domain root: the test directory holds the login data and
// a referral entry (ou=Remote,ou=Logins) whose URL each case points where it
// needs: into a second directory, which refuses anonymous searches as a
// domain controller does and holds one more group of john's (remote-team)
// and, in its ou=People, entries planted to take over logins; to that
// directory's ldaps listener on 127.0.0.43, whose certificate does not name
// that address; or to a capture on 127.0.0.43 that records every byte sent
// to it and drops the connection. Every login searches from the
// domain root, so both the user search and the group search meet the
// referral. What reached the second directory is read from its log: each
// connection it accepted (by listening address and port) and the DN of each
// bind.
#include <gtest/gtest.h>
#include <ldap.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "capture_server.h"
#include "host/log.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string PEOPLE = "ou=People,ou=Logins," + BASE;
const std::string JOHN = "uid=john," + PEOPLE;
const std::string JANE = "uid=jane," + PEOPLE;
// Bob's DN as the second directory writes it.
const std::string BOB_THERE = "cn=Bob\\2BRay," + PEOPLE;
const std::string REFERRAL_DN = "ou=Remote,ou=Logins," + BASE;
const std::string READER = "cn=reader," + BASE;  // in both directories
const std::string READER_PASSWORD = "reader-pass";
// Followed, the referral adds remote-team; not followed, john's groups are
// the home directory's own (dba, dev).
const std::string MAPPING = "#remote-team=remote,dba=admin";
// Another loopback address than the directories': the certificate of the
// second directory does not name it, and no server_host lists it unless a
// case says so.
const std::string ELSEWHERE = "127.0.0.43";

std::string read_from(const std::string &path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::streamoff size_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

/* What the second directory's log gained since a mark. */
struct Remote_traffic {
  int plain_accepts = 0;       // connections to its plain port
  int tls_accepts = 0;         // connections to its ldaps port
  int other_name_accepts = 0;  // connections to its ldaps port on ELSEWHERE
  int binds_as_reader = 0;
  int start_tls = 0;  // StartTLS requests
  bool operator==(const Remote_traffic &o) const {
    return plain_accepts == o.plain_accepts && tls_accepts == o.tls_accepts &&
           other_name_accepts == o.other_name_accepts &&
           binds_as_reader == o.binds_as_reader && start_tls == o.start_tls;
  }
};

std::ostream &operator<<(std::ostream &out, const Remote_traffic &t) {
  return out << "{plain " << t.plain_accepts << ", tls " << t.tls_accepts
             << ", other name " << t.other_name_accepts << ", reader binds "
             << t.binds_as_reader << ", StartTLS " << t.start_tls << "}";
}

/* Where the referral entry points. */
enum Target {
  REMOTE,
  REMOTE_LDAPS,
  REMOTE_OTHER_NAME,
  CAPTURE,
  NO_SERVER,  // ldap:///...: a URL without a host
  LDAPI       // a local socket, no network URL
};

class Referral : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = Test_directory::missing_dependency();
    if (!skip_reason_.empty()) return;
    capture_ = new Capture_server(ELSEWHERE);
    if (capture_->port() == 0) {
      start_error_ = "cannot listen on " + ELSEWHERE;
      return;
    }
    Test_directory_options remote_options;
    remote_options.name = "dirgate_referral_remote";
    remote_options.require_authentication = true;
    remote_options.ldif_files = {LOGIN_DATA_DIR "/referred.ldif"};
    remote_options.extra_ldaps_address = ELSEWHERE;
    remote_options.extra_ldaps_port = free_port_on(ELSEWHERE);
    remote_ = new Test_directory(remote_options);
    if (!remote_->start()) {
      start_error_ = "referred directory: " + remote_->error();
      return;
    }
    // The referral entry names the second directory's port, known only now.
    const std::string ldif = remote_->folder() + "/referral.ldif";
    {
      std::ofstream out(ldif);
      out << "dn: " << REFERRAL_DN
          << "\nobjectClass: referral\nobjectClass: extensibleObject\n"
          << "ou: Remote\nref: " << target_url(REMOTE) << "\n";
    }
    Test_directory_options home_options;
    home_options.name = "dirgate_referral_home";
    home_options.ldif_files = {LOGIN_DATA_DIR "/directory.ldif", ldif};
    home_ = new Test_directory(home_options);
    if (!home_->start()) {
      start_error_ = "test directory: " + home_->error();
      return;
    }
    // A CA file that verifies both directories' certificates.
    both_cas_ = remote_->folder() + "/both-cas.pem";
    std::ofstream cas(both_cas_);
    cas << std::ifstream(home_->ca_file()).rdbuf()
        << std::ifstream(remote_->ca_file()).rdbuf();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
    delete remote_;
    remote_ = nullptr;
    delete capture_;
    capture_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    // A directory that is installed but does not start is a failure.
    if (!start_error_.empty()) FAIL() << start_error_;
    ASSERT_TRUE(home_->start()) << home_->error();
    ASSERT_TRUE(remote_->start()) << remote_->error();
  }
  void TearDown() override { plugin.stop(); }

  static std::string target_url(Target target,
                                const std::string &dn = REFERRAL_DN) {
    std::string server;
    switch (target) {
      case REMOTE:
        server = remote_->url();
        break;
      case REMOTE_LDAPS:
        server = remote_->ldaps_url();
        break;
      case REMOTE_OTHER_NAME:
        server = remote_->extra_url();
        break;
      case CAPTURE:
        server = capture_->url();
        break;
      case NO_SERVER:
        server = "ldap://";
        break;
      case LDAPI:
        server = "ldapi://%2Frun%2Fslapd%2Fldapi";
        break;
    }
    return server + "/" + dn;
  }

  /* The server_host entry of the target's server. */
  static std::string target_entry(Target target) {
    switch (target) {
      case CAPTURE:
        return capture_->entry();
      case REMOTE_LDAPS:
        return remote_->ldaps_url();
      case REMOTE_OTHER_NAME:
        return remote_->extra_url();
      default:
        return remote_->host() + ":" + std::to_string(remote_->port());
    }
  }

  /* Points the referral entry at `url`, as the directory's administrator;
   * the ManageDsaIT control makes the change reach the referral entry
   * itself instead of being referred. */
  static void point_referral_at(const std::string &url) {
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, home_->url().c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string password = home_->root_password();
    berval credentials{password.size(), password.data()};
    int rc = ldap_sasl_bind_s(ld, Test_directory::root_dn().c_str(),
                              LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                              nullptr);
    if (rc == LDAP_SUCCESS) {
      std::string value = url;
      char *values[] = {value.data(), nullptr};
      char type[] = "ref";
      LDAPMod mod{};
      mod.mod_op = LDAP_MOD_REPLACE;
      mod.mod_type = type;
      mod.mod_values = values;
      LDAPMod *mods[] = {&mod, nullptr};
      char oid[] = LDAP_CONTROL_MANAGEDSAIT;
      LDAPControl manage{oid, {0, nullptr}, 1};
      LDAPControl *controls[] = {&manage, nullptr};
      rc = ldap_modify_ext_s(ld, REFERRAL_DN.c_str(), mods, controls, nullptr);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
  }

  static Remote_traffic remote_traffic_since(std::streamoff mark) {
    std::string text = read_from(remote_->log_file(), mark);
    auto accepts_on = [&text](const std::string &address, int port) {
      return count_of(text,
                      "(IP=" + address + ":" + std::to_string(port) + ")");
    };
    Remote_traffic t;
    t.plain_accepts = accepts_on(remote_->host(), remote_->port());
    t.tls_accepts = accepts_on(remote_->host(), remote_->tls_port());
    t.other_name_accepts = accepts_on(ELSEWHERE, extra_port());
    t.binds_as_reader = count_of(text, "BIND dn=\"" + READER + "\" method");
    t.start_tls = count_of(text, "EXT oid=" LDAP_EXOP_START_TLS);
    // Whatever a case expects, john's own bind never reaches the second
    // directory: his password goes to no referral.
    EXPECT_EQ(count_of(text, "BIND dn=\"" + JOHN + "\" method"), 0);
    return t;
  }

  /* The traffic since `mark` once it is `want`, or after a bounded number
   * of looks: slapd writes a connection's ACCEPT line from its listener
   * thread, which may come after the client already saw the connection
   * fail. */
  static Remote_traffic remote_traffic_once(std::streamoff mark,
                                            const Remote_traffic &want) {
    Remote_traffic seen = remote_traffic_since(mark);
    for (int look = 0; look < 100 && !(seen == want); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = remote_traffic_since(mark);
    }
    return seen;
  }

  static int extra_port() {
    std::string url = remote_->extra_url();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }

  /* Starts the plug-in for a case: the home directory first in
   * server_host, then `listed` when not empty; searches under `base`. */
  void start_plugin(const char *method, bool referral, bool tls,
                    bool service_account, const std::string &listed,
                    const std::string &base = BASE) {
    plugin.stop();
    std::string hosts = "127.0.0.1";
    if (!listed.empty()) hosts += " " + listed;
    plugin.set_startup_option("server_host", hosts);
    plugin.set_startup_option("server_port", std::to_string(home_->port()));
    plugin.set_startup_option("bind_base_dn", base);
    plugin.set_startup_option("bind_root_dn", service_account ? READER : "");
    plugin.set_startup_option("bind_root_pwd",
                              service_account ? READER_PASSWORD : "");
    plugin.set_startup_option("referral", referral ? "ON" : "OFF");
    plugin.set_startup_option("tls", tls ? "ON" : "OFF");
    plugin.set_startup_option("ca_path", both_cas_);
    plugin.set_startup_option("auth_method_name", method);
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("init_pool_size", "1");
    ASSERT_TRUE(plugin.start()) << method;
  }

  /* Warnings since log entry `from` that drop the referral to `url` (the
   * directory may add a scope to the URL it returns: "??sub"). */
  int drops_of(const std::string &url, std::size_t from) const {
    std::vector<quarn::Log_entry> log = plugin.log();
    int n = 0;
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].priority == QUARN_LOG_PRIO_WARNING &&
          log[i].text.find("A referral is not followed: " + url) !=
              std::string::npos)
        ++n;
    return n;
  }

  static Test_directory *home_;
  static Test_directory *remote_;
  static Capture_server *capture_;
  static std::string both_cas_;
  static std::string skip_reason_;
  static std::string start_error_;
  Login_host plugin;
};

Test_directory *Referral::home_ = nullptr;
Test_directory *Referral::remote_ = nullptr;
Capture_server *Referral::capture_ = nullptr;
std::string Referral::both_cas_;
std::string Referral::skip_reason_;
std::string Referral::start_error_;

struct Referral_case {
  const char *what;
  bool referral;
  bool tls;  // StartTLS to the home directory
  Target target;
  bool listed;           // server_host lists the target's server too
  bool service_account;  // bind_root_dn/pwd: the reader
  bool remote_down;
  const char *authenticated_as;
  Remote_traffic traffic;  // what the second directory sees from one login
  int captured;            // connections the capture takes in one login
  bool dropped;          // each of the login's two searches drops the referral
  const char *log_says;  // in one of the login's lines, or null
};

TEST_F(Referral, IsFollowedOnlyWhereTheRuleAllowsAndADropChangesNothing) {
  // Per login the user search and the group search each meet the referral
  // once. With a service account both follow it bound as the reader;
  // without one the user search runs anonymously and the group search bound
  // as john, and both follow anonymously. Where a referral is dropped, the
  // login ends as with referral OFF (admin, from the home directory's dba),
  // and each search says so in one warning that names the URL.
  // clang-format off
  const Referral_case cases[] = {
      // what, referral, tls, target, listed, service_account, remote_down,
      // then the outcome
      {"referral OFF: the reference is left alone", false, false, REMOTE, true, true, false,
       "admin", {0, 0, 0, 0}, 0, false, nullptr},
      {"plain, listed: followed bound as the service account", true, false, REMOTE, true, true, false,
       "remote", {2, 0, 0, 2}, 0, false, "Following a referral to ldap://"},
      {"plain, not listed: nothing is sent to it", true, false, REMOTE, false, true, false,
       "admin", {0, 0, 0, 0}, 0, true, "names a server that dirgate_server_host does not list or find"},
      {"plain, listed, no service account: followed anonymously, refused there", true, false, REMOTE, true, false, false,
       "admin", {2, 0, 0, 0}, 0, true, "anonymously"},
      {"plain, listed, referred server down", true, false, REMOTE, true, true, true,
       "admin", {0, 0, 0, 0}, 0, true, "could not be connected to"},
      {"StartTLS: a plain referral to a listed server is followed over StartTLS", true, true, REMOTE, true, true, false,
       "remote", {2, 0, 0, 2, 2}, 0, false, "Following a referral to ldap://"},
      {"StartTLS: an ldaps referral to a listed server is followed bound as the service account", true, true, REMOTE_LDAPS, true, true, false,
       "remote", {0, 2, 0, 2}, 0, false, "Following a referral to ldaps://"},
      {"plain: an ldaps referral to a listed server is followed over ldaps", true, false, REMOTE_LDAPS, true, true, false,
       "remote", {0, 2, 0, 2}, 0, false, "Following a referral to ldaps://"},
      {"plain: an ldaps referral with a valid certificate, not listed: nothing is sent to it", true, false, REMOTE_LDAPS, false, true, false,
       "admin", {0, 0, 0, 0}, 0, true, "names a server that dirgate_server_host does not list or find"},
      {"StartTLS: ldaps to a certificate for another name is dropped", true, true, REMOTE_OTHER_NAME, true, true, false,
       "admin", {0, 0, 2, 0}, 0, true, "the TLS session failed"},
      {"plain: ldaps to a certificate for another name is dropped", true, false, REMOTE_OTHER_NAME, true, true, false,
       "admin", {0, 0, 2, 0}, 0, true, "the TLS session failed"},
      {"capture, not listed: it gets no connection", true, false, CAPTURE, false, true, false,
       "admin", {0, 0, 0, 0}, 0, true, nullptr},
      {"capture, not listed, no service account: it gets no connection", true, false, CAPTURE, false, false, false,
       "admin", {0, 0, 0, 0}, 0, true, nullptr},
      {"capture, listed, no service account: anonymous searches only", true, false, CAPTURE, true, false, false,
       "admin", {0, 0, 0, 0}, 2, true, "did not answer the search"},
      {"capture, listed: the service account's bind, dropped", true, false, CAPTURE, true, true, false,
       "admin", {0, 0, 0, 0}, 2, true, "failed (Can't contact LDAP server)"},
      {"a URL without a server", true, false, NO_SERVER, false, true, false,
       "admin", {0, 0, 0, 0}, 0, true, "names no server"},
      {"an ldapi:// URL", true, false, LDAPI, false, true, false,
       "admin", {0, 0, 0, 0}, 0, true, "is not an ldap:// or ldaps:// URL"},
  };
  // clang-format on
  for (const char *method : {"SIMPLE", "AD-FOREST"}) {
    for (const Referral_case &c : cases) {
      const std::string label = std::string(method) + ": " + c.what;
      const std::string url = target_url(c.target);
      point_referral_at(url);
      if (c.remote_down) remote_->stop();
      start_plugin(method, c.referral, c.tls, c.service_account,
                   c.listed ? target_entry(c.target) : "");
      if (HasFatalFailure()) return;
      std::streamoff mark = size_of(remote_->log_file());
      int captured_before = capture_->connections();
      std::size_t log_mark = plugin.log().size();

      quarn::Login_result got = plugin.login("john", "john-pw", MAPPING);
      EXPECT_TRUE(got.accepted) << label;
      EXPECT_EQ(got.authenticated_as, c.authenticated_as) << label;
      EXPECT_EQ(got.external_user, JOHN) << label;
      EXPECT_EQ(remote_traffic_once(mark, c.traffic), c.traffic) << label;
      EXPECT_EQ(capture_->connections() - captured_before, c.captured) << label;
      EXPECT_EQ(drops_of(url, log_mark), c.dropped ? 2 : 0) << label;
      if (c.log_says != nullptr) {
        bool said = false;
        for (const std::string &text : plugin.texts(11252))
          if (text.find(c.log_says) != std::string::npos) said = true;
        EXPECT_TRUE(said) << label << ": no line says \"" << c.log_says << "\"";
      }
      EXPECT_FALSE(plugin.login("john", "wrong-pw", MAPPING).accepted) << label;
      for (const quarn::Log_entry &entry : plugin.log()) {
        EXPECT_EQ(entry.text.find(READER_PASSWORD), std::string::npos)
            << label << ": " << entry.text;
        EXPECT_EQ(entry.text.find("-pw"), std::string::npos)
            << label << ": " << entry.text;
      }
      if (c.remote_down) {
        ASSERT_TRUE(remote_->start()) << remote_->error();
      }
    }
  }
  // Neither john's password nor a wrong one ever reached the capture; the
  // reader's did only where it is listed and the search was the reader's.
  const std::string bytes = capture_->received();
  EXPECT_EQ(bytes.find("-pw"), std::string::npos);
  EXPECT_NE(bytes.find(READER_PASSWORD), std::string::npos)
      << "the capture saw no bind: it would not show a password either";
}

TEST_F(Referral, ToAServerTheSettingsDoNotNameNeverDecidesWhoLogsIn) {
  // The referral leads into the second directory's ou=People, where bob's DN
  // carries the login name victim and a second jane is planted. Followed,
  // victim would log in with bob's password as bob, and jane would be
  // refused as ambiguous. A certificate that is valid under ca_path does not
  // make a server one of the directory's: only server_host does. The group
  // search is off: each login proceeds as its own account, and only the
  // user search meets the referral.
  struct Case {
    const char *what;
    Target target;
    bool listed;
  };
  const Case cases[] = {
      {"plain, not listed", REMOTE, false},
      {"ldaps with a valid certificate, not listed", REMOTE_LDAPS, false},
      {"plain, listed: followed", REMOTE, true},
      {"ldaps, listed: followed", REMOTE_LDAPS, true},
  };
  for (const char *method : {"SIMPLE", "AD-FOREST"}) {
    for (const Case &c : cases) {
      const std::string label = std::string(method) + ": " + c.what;
      const std::string url = target_url(c.target, PEOPLE);
      point_referral_at(url);
      plugin.set_startup_option("group_search_attr", "");
      start_plugin(method, true, false, true,
                   c.listed ? target_entry(c.target) : "");
      if (HasFatalFailure()) return;
      std::streamoff mark = size_of(remote_->log_file());
      std::size_t log_mark = plugin.log().size();

      quarn::Login_result victim = plugin.login("victim", "bob-pw", "");
      quarn::Login_result jane = plugin.login("jane", "jane-pw", "");
      if (c.listed) {
        // One of the directory's servers: its entries count.
        EXPECT_TRUE(victim.accepted) << label;
        EXPECT_EQ(victim.authenticated_as, "victim") << label;
        EXPECT_EQ(victim.external_user, BOB_THERE) << label;
        EXPECT_FALSE(jane.accepted) << label;
        EXPECT_EQ(drops_of(url, log_mark), 0) << label;
      } else {
        EXPECT_FALSE(victim.accepted) << label;
        EXPECT_TRUE(jane.accepted) << label;
        EXPECT_EQ(jane.authenticated_as, "jane") << label;
        EXPECT_EQ(jane.external_user, JANE) << label;
        // Each user search drops the referral; the second directory hears
        // nothing.
        EXPECT_EQ(drops_of(url, log_mark), 2) << label;
        EXPECT_EQ(remote_traffic_since(mark), Remote_traffic{}) << label;
      }
    }
  }
}

TEST_F(Referral, ThatIsDroppedByItsServerGivesTheSameLoginEveryTime) {
  // The capture is listed, takes the referred connection and drops it in
  // the middle of the bind (service account) or of the search (none):
  // every login is accepted with the home directory's groups, and each of
  // its two searches logs the drop once.
  point_referral_at(target_url(CAPTURE));
  const std::string url = target_url(CAPTURE);
  for (const char *method : {"SIMPLE", "AD-FOREST"}) {
    for (bool service_account : {true, false}) {
      const std::string label =
          std::string(method) +
          (service_account ? ", service account" : ", no service account");
      start_plugin(method, true, false, service_account, capture_->entry());
      if (HasFatalFailure()) return;
      for (int i = 0; i < 10; ++i) {
        int captured_before = capture_->connections();
        std::size_t log_mark = plugin.log().size();
        quarn::Login_result got = plugin.login("john", "john-pw", MAPPING);
        EXPECT_TRUE(got.accepted) << label << ", login " << i;
        EXPECT_EQ(got.authenticated_as, "admin") << label << ", login " << i;
        EXPECT_EQ(capture_->connections() - captured_before, 2)
            << label << ", login " << i;
        EXPECT_EQ(drops_of(url, log_mark), 2) << label << ", login " << i;
      }
    }
  }
  EXPECT_EQ(capture_->received().find("john-pw"), std::string::npos);
}

TEST_F(Referral, OfTheWholeSearchIsFollowedOrFailsAsWithReferralOff) {
  // The group search's base is the referral entry itself: the home
  // directory answers it with a referral of the whole search, and no
  // entries. (The account names john's DN, so no user search runs.)
  struct Case {
    const char *what;
    bool referral;
    bool listed;
    const char *authenticated_as;  // empty: rejected
  };
  const Case cases[] = {
      {"referral OFF: the search fails", false, true, ""},
      {"followed to the listed server", true, true, "remote"},
      {"not listed: fails as with referral OFF", true, false, ""},
  };
  point_referral_at(target_url(REMOTE));
  for (const char *method : {"SIMPLE", "AD-FOREST"}) {
    for (const Case &c : cases) {
      const std::string label = std::string(method) + ": " + c.what;
      start_plugin(method, c.referral, false, true,
                   c.listed ? target_entry(REMOTE) : "", REFERRAL_DN);
      if (HasFatalFailure()) return;
      quarn::Login_result got = plugin.login("john", "john-pw", JOHN + MAPPING);
      EXPECT_EQ(got.accepted, *c.authenticated_as != '\0') << label;
      EXPECT_EQ(got.authenticated_as, c.authenticated_as) << label;
    }
  }
}

}  // namespace
