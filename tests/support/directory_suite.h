/* Directory_suite: a test suite that shares one test directory. A derived
 * suite's SetUpTestSuite calls start_directory;
 * the directory is thawed and started again before each test (a previous
 * one may have left it frozen or down) and stopped after the suite. A
 * directory that is not installed skips the tests with the reason; one that
 * is installed but does not start fails them.
 */
#ifndef TESTS_SUPPORT_DIRECTORY_SUITE_H
#define TESTS_SUPPORT_DIRECTORY_SUITE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

  /* The directory as a server_host entry. Its free port can lie above
   * server_port's range; a "host:port" entry names it directly. */
  static std::string directory_server() {
    return directory_->host() + ":" + std::to_string(directory_->port());
  }

  static inline Test_directory *directory_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string start_error_;
};

#endif
