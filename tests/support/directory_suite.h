/* Directory_suite: a test suite that shares one test directory. A derived
 * suite's SetUpTestSuite calls start_directory;
 * the directory is thawed and started again before each test (a previous
 * one may have left it frozen or down) and stopped after the suite. A
 * directory that is not installed skips the tests with the reason; one that
 * is installed but does not start fails them. directory_options gives the
 * start-up options that point dirgate at it (for Login_host or
 * start_host_with_dirgate, login_host.h).
 */
#ifndef TESTS_SUPPORT_DIRECTORY_SUITE_H
#define TESTS_SUPPORT_DIRECTORY_SUITE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "login_host.h"
#include "test_directory.h"

class Directory_suite : public testing::Test {
 protected:
  static void start_directory(Test_directory_options options) {
    skip_reason_ = Test_directory::missing_dependency();
    if (!skip_reason_.empty()) return;
    directory_ = new Test_directory(std::move(options));
    if (!directory_->start())
      start_error_ = "test directory: " + directory_->error();
  }
  /* A directory named `name` (its log file) with the default data and the
   * LDIF files `ldif_files` loaded after it. */
  static void start_directory(const std::string &name,
                              std::vector<std::string> ldif_files) {
    Test_directory_options options;
    options.name = name;
    options.ldif_files = std::move(ldif_files);
    start_directory(std::move(options));
  }
  /* A directory named `name` (its log file) with `users` generated users. */
  static void start_directory(const std::string &name, int users) {
    Test_directory_options options;
    options.name = name;
    options.generated_users = users;
    start_directory(std::move(options));
  }

  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }

  /* A derived SetUp calls this first and returns when the test is skipped
   * or has failed (IsSkipped(), HasFatalFailure()). */
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    if (!start_error_.empty()) FAIL() << start_error_;
    directory_->thaw();
    ASSERT_TRUE(directory_->start()) << directory_->error();
  }

  /* Uninstalls the plug-in of `plugin` (its pool's destruction closes every
   * idle connection and waits until the lent ones are back) and returns how
   * many idle connections it closed. Fails the test and ends the run when
   * the destruction does not finish: a connection was never given back. */
  static int idle_closed_by_uninstall(Login_host &plugin) {
    plugin.clear_log();
    auto done = std::async(std::launch::async,
                           [&plugin] { return plugin.uninstall(); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the pool's destruction waits for a connection that "
                       "never came back";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_TRUE(done.get());
    return plugin.count(11787);
  }

  /* The directory as a server_host entry. Its free port can lie above
   * server_port's range; a "host:port" entry names it directly. */
  static std::string directory_server() {
    return directory_->host() + ":" + std::to_string(directory_->port());
  }

  /* dirgate's start-up options (names without "dirgate_") for the
   * directory: server_host 127.0.0.1 and server_port its port, searches
   * under `base_dn` and, when `service_account`, the directory's
   * administrator as the service account (bind_root_dn, bind_root_pwd). */
  static std::map<std::string, std::string> directory_options(
      const std::string &base_dn, bool service_account) {
    std::map<std::string, std::string> options = {
        {"server_host", "127.0.0.1"},
        {"server_port", std::to_string(directory_->port())},
        {"bind_base_dn", base_dn}};
    if (service_account) {
      options["bind_root_dn"] = Test_directory::root_dn();
      options["bind_root_pwd"] = directory_->root_password();
    }
    return options;
  }

  static inline Test_directory *directory_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string start_error_;
};

#endif
