// A Host with the sample plug-in library at hand.
#ifndef QUARN_TESTS_HOST_FIXTURE_H
#define QUARN_TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host.h"

// Gives each test its own quarn::Host in the member host, started with default options before the
// test and destroyed after it. Tests run statements on it directly or through helpers that reduce
// a result to one cell, an error text or a counter. SetUp loads nothing from host_sample.so, so a
// test calls install_sample or create_functions itself; stat needs create_functions first, because
// it selects sample_stat.
class Host_fixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { host.reset(); }

  void start(const quarn::Host_options &options) {
    // The old host is destroyed before the new one is built, so the two never exist together when
    // a test calls start again.
    host.reset();
    host = std::make_unique<quarn::Host>(options);
  }

  // The only cell of a one-row, one-column result.
  std::string value(const std::string &select) {
    quarn::Result_set r = host->query(select);
    EXPECT_EQ(r.rows.size(), 1u) << select;
    // A failed EXPECT does not return, so the shape is tested again before the cell is read; a
    // NULL cell gives the same text.
    if (r.rows.size() != 1 || r.rows[0].empty() || !r.rows[0][0])
      return "<NULL>";
    return *r.rows[0][0];
  }

  // The error of a statement that must fail.
  std::string error_of(const std::string &statement) {
    auto results = host->execute(statement);
    EXPECT_EQ(results.size(), 1u) << statement;
    if (results.empty()) return "";
    EXPECT_FALSE(results[0].ok) << statement;
    return results[0].error;
  }

  void install_sample() {
    host->query("INSTALL PLUGIN host_sample SONAME 'host_sample.so'");
  }
  void create_functions() {
    host->query(
        "CREATE FUNCTION sample_echo RETURNS STRING SONAME 'host_sample.so';"
        "CREATE FUNCTION sample_add RETURNS INTEGER SONAME 'host_sample.so';"
        "CREATE FUNCTION sample_stat RETURNS INTEGER SONAME 'host_sample.so';"
        "CREATE FUNCTION sample_warn RETURNS STRING SONAME 'host_sample.so';"
        "CREATE FUNCTION sample_super RETURNS INTEGER SONAME 'host_sample.so';"
        "CREATE FUNCTION sample_canary RETURNS STRING SONAME 'host_sample.so';"
        "CREATE FUNCTION sample_locks RETURNS INTEGER SONAME 'host_sample.so'");
  }
  long long stat(const std::string &name) {
    // A counter name that sample_stat does not know yields "<NULL>", on which stoll throws.
    return std::stoll(value("SELECT sample_stat('" + name + "')"));
  }

  std::unique_ptr<quarn::Host> host;
};

#endif
