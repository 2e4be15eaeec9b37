// The pool's results where no directory answers: what a pool that is not
// ready, a start that cannot be made and a borrow into a full slot say, and
// that a failed start records its server in the health record the pool was
// made with.
#include "pool.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <memory>
#include <string>

#include "config.h"
#include "connection.h"
#include "connection_records.h"
#include "fake_services.h"
#include "log_server.h"
#include "server_discovery.h"
#include "server_health.h"
#include "silent_server.h"
#include "variables.h"

using namespace dirgate;

namespace {

class Pool_results : public testing::Test {
 protected:
  void SetUp() override {
    port_ = Silent_server::closed_port();
    ASSERT_NE(port_, 0) << "no loopback port could be found";
    fake_services::install();
    logger_ = std::make_unique<Logger_server>(2);
    config_.set<Variable::server_host>("127.0.0.1");
    config_.set<Variable::server_port>(port_);
    config_.set<Variable::init_pool_size>(1);
    config_.set<Variable::max_pool_size>(2);
    pool_ = std::make_unique<Ldap_connection_pool>(config_, *logger_, records_);
  }
  void TearDown() override {
    pool_.reset();
    logger_.reset();
    fake_services::uninstall();
  }

  std::string url() const {
    return "ldap://127.0.0.1:" + std::to_string(port_);
  }

  int port_ = 0; /* refuses connections: nothing listens on it */
  Ldap_config config_;
  std::unique_ptr<Logger_server> logger_;
  Connection_records records_;
  std::unique_ptr<Ldap_connection_pool> pool_;
};

TEST_F(Pool_results, APoolThatCannotStartLendsNothingAndSaysWhy) {
  Pooled_connection_ptr slot;
  EXPECT_EQ(pool_->borrow(slot).failed_step(), Failed_step::POOL_NOT_READY)
      << "never started";
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(pool_->destroy(), Destroy_result::NOT_READY);

  Status started = pool_->init();
  EXPECT_EQ(started.failed_step(), Failed_step::CONNECT);
  EXPECT_TRUE(is_connection_failure(started.ldap_rc()))
      << ldap_err2string(started.ldap_rc());
  EXPECT_EQ(pool_->get_state(), Pool_state::DESTROYED);
  EXPECT_EQ(pool_->get_live_count(), 0);
  EXPECT_TRUE(records_.health.is_down(url())) << "the pool's own health record";

  EXPECT_EQ(pool_->borrow(slot).failed_step(), Failed_step::POOL_NOT_READY)
      << "after the failed start";
  EXPECT_EQ(slot, nullptr);
}

TEST_F(Pool_results, AStartWithoutServerOrSizeOpensNothing) {
  config_.set<Variable::server_host>("");
  EXPECT_EQ(pool_->init().failed_step(), Failed_step::SETTINGS);
  EXPECT_EQ(pool_->get_live_count(), 0);

  config_.set<Variable::server_host>("127.0.0.1");
  config_.set<Variable::max_pool_size>(0);
  Ldap_connection_pool unsized(config_, *logger_, records_);
  EXPECT_TRUE(unsized.init().ok()) << "a pool of no size is not an error";
  EXPECT_EQ(unsized.get_state(), Pool_state::UNINITIALIZED);
  EXPECT_EQ(unsized.get_live_count(), 0);
  EXPECT_FALSE(records_.health.is_down(url())) << "nothing was connected to";
}

TEST_F(Pool_results, ABorrowIntoAFullSlotKeepsWhatTheSlotHolds) {
  auto held = std::make_unique<Pooled_connection>();
  Pooled_connection *before = held.get();
  EXPECT_EQ(pool_->borrow(held).failed_step(), Failed_step::OTHER);
  EXPECT_EQ(held.get(), before);
  // An empty connection given back is only logged.
  pool_->give_back(nullptr);
  EXPECT_EQ(pool_->get_live_count(), 0);
}

}  // namespace
