// A login's hold on one directory connection, and its one way back.
#include "connection_loan.h"

#include <new>

#include "connection_open.h"
#include "connection_records.h"
#include "log_server.h"
#include "pool.h"
#include "test_hooks.h"

namespace dirgate {

// Fills a login's loan from the pool or with a connection of its own, each time calling release
// first, so that pooled_ and own_ are never both set.
Status Connection_loan::borrow(Ldap_connection_pool &pool) {
  release();
  Status result = pool.borrow(pooled_, &generation_);
  if (pooled_ != nullptr) pool_ = &pool;
#ifdef DIRGATE_TEST_HOOKS
  if (result.ok()) test_hooks::borrowed();
#endif
  return result;
}

Status Connection_loan::open_own(const Ldap_connection_options &options) {
  release();
  own_.reset(new (std::nothrow) Ldap_connection());
  if (own_ == nullptr) return Status::failure(Failed_step::OUT_OF_MEMORY);
  Status opened = connect_ldap(options, own_.get());
  // Returns before the counter, so a connection that failed to open is not counted.
  if (!opened.ok()) return opened;
  Statistics::add(options.statistics.private_connections_opened);
  return Status::success();
}

void Connection_loan::release() {
  if (pooled_ != nullptr) {
    // Taken before pool_ is cleared: the return and the log line still need the pool.
    Ldap_connection_pool &pool = *pool_;
    pool_ = nullptr;
    pool.give_back(std::move(pooled_));
    pool.logger().log<Log_level::DEBUG>(11779);
  }
  own_.reset();
}

}  // namespace dirgate
