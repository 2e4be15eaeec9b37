// The pool's results where no directory answers: what a pool that is not
// ready, a start that cannot be made and a borrow into a full slot say, and
// that a failed start records its server in the health record the pool was
// made with.
#include "pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config.h"
#include "connection.h"
#include "fake_services.h"
#include "log_server.h"
#include "server_discovery.h"
#include "server_health.h"
#include "variables.h"

namespace {

/* A loopback port that refuses every connection for the fixture's life: a
 * socket bound to it that never listens keeps others from taking it. */
class Refusing_port {
 public:
  Refusing_port() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~Refusing_port() {
    if (fd_ >= 0) close(fd_);
  }
  Refusing_port(const Refusing_port &) = delete;
  Refusing_port &operator=(const Refusing_port &) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Pool_results : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(refusing_.port(), 0) << "no loopback port could be bound";
    fake_services::install();
    logger_ = std::make_unique<Logger_server>(2);
    config_.set<Variable::server_host>("127.0.0.1");
    config_.set<Variable::server_port>(refusing_.port());
    config_.set<Variable::init_pool_size>(1);
    config_.set<Variable::max_pool_size>(2);
    pool_ = std::make_unique<Ldap_connection_pool>(config_, *logger_, health_,
                                                   discovery_);
  }
  void TearDown() override {
    pool_.reset();
    logger_.reset();
    fake_services::uninstall();
  }

  std::string url() const {
    return "ldap://127.0.0.1:" + std::to_string(refusing_.port());
  }

  Refusing_port refusing_;
  Ldap_config config_;
  std::unique_ptr<Logger_server> logger_;
  Server_health health_;
  Server_discovery discovery_;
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
  EXPECT_TRUE(health_.is_down(url())) << "the pool's own health record";
  EXPECT_FALSE(process_server_health().is_down(url()))
      << "the process's record was not the pool's";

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
  Ldap_connection_pool unsized(config_, *logger_, health_, discovery_);
  EXPECT_TRUE(unsized.init().ok()) << "a pool of no size is not an error";
  EXPECT_EQ(unsized.get_state(), Pool_state::UNINITIALIZED);
  EXPECT_EQ(unsized.get_live_count(), 0);
  EXPECT_FALSE(health_.is_down(url())) << "nothing was connected to";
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
