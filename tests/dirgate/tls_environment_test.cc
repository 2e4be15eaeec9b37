// Certificate checks that the client library's own configuration cannot
// turn off or widen. The library reads its LDAPTLS_* environment variables
// and the file LDAPCONF names once per process, when it is first used, so
// this program is a process of its own and main sets them before that:
//   (default)            LDAPTLS_REQCERT=never and LDAPTLS_CACERTDIR=<folder>
//   --through=ldap.conf  the same as TLS_REQCERT and TLS_CACERTDIR in a file
//                        that LDAPCONF names.
// The folder's CAs change while the test runs (the library reads a CA
// folder whenever it builds a TLS context). A plain handle of the library's
// shows that each setting is in force; dirgate's connections must not
// follow it.
#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "capture_server.h"
#include "config.h"
#include "connection.h"
#include "connection_open.h"
#include "connection_records.h"
#include "fake_services.h"
#include "fixed_text.h"
#include "log_server.h"
#include "test_directory.h"

using namespace dirgate;

// The store the test's connection options are made from.
Ldap_config g_ldap_config;

namespace {

namespace fs = std::filesystem;

// Another loopback address than the directory's main one; its certificate
// does not name it.
const char *const OTHER_NAME = "127.0.0.43";
int g_other_name_port = 0;

std::string g_folder;     // the program's temporary folder
std::string g_ca_folder;  // the CA folder the library's settings name
std::string g_through;    // "environment" or "ldap.conf"

class Directory_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    skip_reason = Test_directory::missing_dependency();
    if (!skip_reason.empty()) return;
    g_other_name_port = free_port_on(OTHER_NAME);
    if (g_other_name_port == 0) {
      start_error = std::string("no free port on ") + OTHER_NAME;
      return;
    }
    Test_directory_options options;
    options.name = "dirgate_tls_environment_test_" + g_through;
    options.extra_ldaps_address = OTHER_NAME;
    options.extra_ldaps_port = g_other_name_port;
    directory = std::make_unique<Test_directory>(options);
    if (!directory->start()) start_error = directory->error();
  }
  void TearDown() override { directory.reset(); }

  static inline std::string skip_reason;
  static inline std::string start_error;
  static inline std::unique_ptr<Test_directory> directory;
};

class Tls_environment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Directory_environment::skip_reason.empty())
      GTEST_SKIP() << Directory_environment::skip_reason;
    ASSERT_TRUE(Directory_environment::start_error.empty())
        << Directory_environment::start_error;
    directory_ = Directory_environment::directory.get();
    fake_services::install();
    logger_ = std::make_unique<Logger_server>(6);
  }
  void TearDown() override {
    logger_.reset();
    fake_services::uninstall();
  }

  /* The library's CA folder holds `ca_file` alone. */
  static void library_cas_are(const std::string &ca_file) {
    fs::remove_all(g_ca_folder);
    fs::create_directories(g_ca_folder);
    fs::copy_file(ca_file, g_ca_folder + "/ca.pem");
  }

  /* dirgate's connection to `host`:`port`, with StartTLS when `tls`. */
  bool connects(const std::string &host, int port, bool tls,
                const std::string &ca_path) {
    Ldap_connection_options options(g_ldap_config, *logger_, records_);
    EXPECT_TRUE(
        copy_text(options.host, (host + ":" + std::to_string(port)).c_str())
            .ok());
    options.port = port;
    options.tls = tls;
    EXPECT_TRUE(copy_text(options.ca_path, ca_path.c_str()).ok());
    Ldap_connection connection;
    return connect_ldap(options, &connection).ok();
  }

  /* A handle of the library's own with its defaults, except a CA file of
   * its own, and StartTLS: whether it connects. */
  bool library_connects(const std::string &ca_file) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, directory_->url().c_str()) != LDAP_SUCCESS)
      return false;
    int version = LDAP_VERSION3, is_server = 0;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc == LDAP_SUCCESS;
  }

  Test_directory *directory_ = nullptr;
  std::unique_ptr<Logger_server> logger_;
  Connection_records records_;
};

TEST_F(Tls_environment, does_not_turn_off_the_certificate_check) {
  library_cas_are(directory_->other_ca_file());
  // In force: the library alone accepts a certificate no CA of it signed.
  ASSERT_TRUE(library_connects(directory_->other_ca_file()))
      << "TLS_REQCERT never from the " << g_through
      << " is not in force; this test would show nothing";

  struct Case {
    const char *what;
    bool tls;  // StartTLS on the plain port; otherwise ldaps
    std::string ca_path;
  };
  const Case rejected[] = {
      {"StartTLS, a wrong CA", true, directory_->other_ca_file()},
      {"ldaps, a wrong CA", false, directory_->other_ca_file()},
      {"StartTLS, ca_path empty", true, ""},
      {"ldaps, ca_path empty", false, ""},
  };
  for (const Case &c : rejected) {
    int port = c.tls ? directory_->port() : directory_->tls_port();
    std::string host = c.tls ? "127.0.0.1" : "ldaps://127.0.0.1";
    EXPECT_FALSE(connects(host, port, c.tls, c.ca_path)) << c.what;
  }
  // The right CA still connects: the refusals are the certificate's.
  EXPECT_TRUE(
      connects("127.0.0.1", directory_->port(), true, directory_->ca_file()));
}

TEST_F(Tls_environment, does_not_turn_off_the_host_name_check) {
  library_cas_are(directory_->other_ca_file());
  // The certificate, signed by the right CA, does not name OTHER_NAME.
  EXPECT_FALSE(connects(std::string("ldaps://") + OTHER_NAME, g_other_name_port,
                        false, directory_->ca_file()));
  EXPECT_TRUE(connects("ldaps://127.0.0.1", directory_->tls_port(), false,
                       directory_->ca_file()));
}

TEST_F(Tls_environment, adds_no_ca_to_ca_path) {
  library_cas_are(directory_->ca_file());
  // In force: the library's default CA folder is the folder.
  char *location = nullptr;
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTDIR, &location),
            LDAP_OPT_SUCCESS);
  std::string folder = location != nullptr ? location : "";
  ldap_memfree(location);
  ASSERT_EQ(folder, g_ca_folder)
      << "TLS_CACERTDIR from the " << g_through
      << " is not in force; this test would show nothing";
  // ca_path names the only CA dirgate trusts.
  EXPECT_FALSE(connects("127.0.0.1", directory_->port(), true,
                        directory_->other_ca_file()));
  // With ca_path empty the library's CAs are the ones that verify, and the
  // certificate is still checked against them.
  EXPECT_TRUE(connects("127.0.0.1", directory_->port(), true, ""));
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_through = "environment";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--through=ldap.conf") == 0)
      g_through = "ldap.conf";
  char name[] = "/tmp/dirgate-tls-environment-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = name;
  g_ca_folder = g_folder + "/cas";
  // Before anything in the process uses the library, and while the process
  // has one thread: setenv is safe then.
  if (g_through == "ldap.conf") {
    std::string conf = g_folder + "/ldap.conf";
    std::ofstream(conf) << "TLS_REQCERT never\nTLS_CACERTDIR " << g_ca_folder
                        << "\n";
    setenv("LDAPCONF", conf.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    setenv("LDAPTLS_REQCERT", "never", 1);  // NOLINT(concurrency-mt-unsafe)
    setenv("LDAPTLS_CACERTDIR",             // NOLINT(concurrency-mt-unsafe)
           g_ca_folder.c_str(), 1);
  }
  ::testing::AddGlobalTestEnvironment(new Directory_environment);
  int failed = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
  return failed;
}
