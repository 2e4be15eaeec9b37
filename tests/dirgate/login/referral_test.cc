// Referrals at the domain root: the test directory holds the login data and
// a referral entry (ou=Remote,ou=Logins) that points into a second
// directory, which refuses anonymous searches as a domain controller does and
// holds one more group of john's (remote-team). Every login searches from
// the domain root, so both the user search and the group search meet the
// referral. What reached the second directory is read from its log: each
// connection it accepted (by listening port) and the DN of each bind.
#include <gtest/gtest.h>
#include <ldap.h>

#include <fstream>
#include <sstream>
#include <string>

#include "login_host.h"
#include "test_directory.h"

namespace {

const std::string BASE = Test_directory::base_dn();
const std::string JOHN = "uid=john,ou=People,ou=Logins," + BASE;
const std::string REFERRAL_DN = "ou=Remote,ou=Logins," + BASE;
const std::string READER = "cn=reader," + BASE;  // in both directories
const std::string READER_PASSWORD = "reader-pass";
// Followed, the referral adds remote-team; not followed, john's groups are
// the home directory's own (dba, dev).
const std::string MAPPING = "#remote-team=remote,dba=admin";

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

/* What the second directory's log gained since `mark`. */
struct Remote_traffic {
  int plain_accepts = 0;  // connections to its plain port
  int tls_accepts = 0;    // connections to its ldaps port
  int binds_as_reader = 0;
  int binds_as_john = 0;
};

class Referral : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = Test_directory::missing_dependency();
    if (!skip_reason_.empty()) return;
    Test_directory_options remote_options;
    remote_options.name = "dirgate_referral_remote";
    remote_options.require_authentication = true;
    remote_options.ldif_files = {LOGIN_DATA_DIR "/referred.ldif"};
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
          << "ou: Remote\nref: " << remote_url(false) << "\n";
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
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    // A directory that is installed but does not start is a failure.
    if (!start_error_.empty()) FAIL() << start_error_;
    ASSERT_TRUE(home_->start()) << home_->error();
    ASSERT_TRUE(remote_->start()) << remote_->error();
  }
  void TearDown() override { plugin.stop(); }

  static std::string remote_url(bool tls) {
    return (tls ? remote_->ldaps_url() : remote_->url()) +
           "/ou=Remote,ou=Logins," + BASE;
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
    auto accepts_on = [&text](int port) {
      return count_of(text, "(IP=127.0.0.1:" + std::to_string(port) + ")");
    };
    Remote_traffic t;
    t.plain_accepts = accepts_on(remote_->port());
    t.tls_accepts = accepts_on(remote_->tls_port());
    t.binds_as_reader = count_of(text, "BIND dn=\"" + READER + "\" method");
    t.binds_as_john = count_of(text, "BIND dn=\"" + JOHN + "\" method");
    return t;
  }

  static Test_directory *home_;
  static Test_directory *remote_;
  static std::string both_cas_;
  static std::string skip_reason_;
  static std::string start_error_;
  Login_host plugin;
};

Test_directory *Referral::home_ = nullptr;
Test_directory *Referral::remote_ = nullptr;
std::string Referral::both_cas_;
std::string Referral::skip_reason_;
std::string Referral::start_error_;

struct Referral_case {
  const char *what;
  bool referral;
  bool tls;              // StartTLS to the home directory
  bool tls_referral;     // the referral names the second directory's ldaps port
  bool service_account;  // bind_root_dn/pwd: the reader
  bool remote_down;
  const char *authenticated_as;
  Remote_traffic traffic;  // what the second directory sees from one login
  const char *log_says;    // in one of the login's lines, or null
};

TEST_F(Referral,
       AtTheDomainRootFollowedBoundAsTheSearchOrLeftWithTheOwnEntries) {
  // Per login with a service account: the user search and the group search
  // each follow the referral once, bound as the reader. Without one, the
  // user search follows it anonymously and the group search as john (the
  // connection is bound as him then); the second directory refuses both,
  // and the home directory's entries stand. (Whether the library reports
  // that refusal as the search's own code depends on which of the two
  // servers' answers it reads first; the entries stand either way.)
  // clang-format off
  const Referral_case cases[] = {
      // what, referral, tls, tls_referral, service_account, remote_down,
      // then the outcome
      {"referral OFF: the reference is left alone", false, false, false, true, false,
       "admin", {0, 0, 0, 0}, nullptr},
      {"followed bound as the service account", true, false, false, true, false,
       "remote", {2, 0, 2, 0}, "Following a referral to ldap://"},
      {"no service account: refused there, own entries kept", true, false, false, false, false,
       "admin", {2, 0, 0, 1}, nullptr},
      {"referred server down: own entries kept", true, false, false, true, true,
       "admin", {0, 0, 0, 0}, nullptr},
      {"TLS: a plain referral is not followed, nothing is sent to it", true, true, false, true, false,
       "admin", {0, 0, 0, 0}, "A referral is not followed"},
      {"TLS: an ldaps referral is followed bound as the service account", true, true, true, true, false,
       "remote", {0, 2, 2, 0}, "Following a referral to ldaps://"},
  };
  // clang-format on
  for (const char *method : {"SIMPLE", "AD-FOREST"}) {
    for (const Referral_case &c : cases) {
      const std::string label = std::string(method) + ": " + c.what;
      point_referral_at(remote_url(c.tls_referral));
      if (c.remote_down) remote_->stop();
      plugin.stop();
      plugin.set_startup_option("server_host", "127.0.0.1");
      plugin.set_startup_option("server_port", std::to_string(home_->port()));
      plugin.set_startup_option("bind_base_dn", BASE);
      plugin.set_startup_option("bind_root_dn",
                                c.service_account ? READER : "");
      plugin.set_startup_option("bind_root_pwd",
                                c.service_account ? READER_PASSWORD : "");
      plugin.set_startup_option("referral", c.referral ? "ON" : "OFF");
      plugin.set_startup_option("tls", c.tls ? "ON" : "OFF");
      plugin.set_startup_option("ca_path", c.tls ? both_cas_ : "");
      plugin.set_startup_option("auth_method_name", method);
      plugin.set_startup_option("log_status", "6");
      plugin.set_startup_option("init_pool_size", "1");
      ASSERT_TRUE(plugin.start()) << label;
      std::streamoff mark = size_of(remote_->log_file());

      quarn::Login_result got = plugin.login("john", "john-pw", MAPPING);
      EXPECT_TRUE(got.accepted) << label;
      EXPECT_EQ(got.authenticated_as, c.authenticated_as) << label;
      EXPECT_EQ(got.external_user, JOHN) << label;
      Remote_traffic seen = remote_traffic_since(mark);
      EXPECT_EQ(seen.plain_accepts, c.traffic.plain_accepts) << label;
      EXPECT_EQ(seen.tls_accepts, c.traffic.tls_accepts) << label;
      EXPECT_EQ(seen.binds_as_reader, c.traffic.binds_as_reader) << label;
      EXPECT_EQ(seen.binds_as_john, c.traffic.binds_as_john) << label;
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
}

}  // namespace
