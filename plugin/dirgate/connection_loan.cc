#include "connection_loan.h"

#include <new>

#include "connection.h"
#include "log_server.h"
#include "pool.h"
#include "statistics.h"
#include "test_hooks.h"

Borrow_result Connection_loan::borrow(Ldap_connection_pool &pool) {
  release();
  Borrow_result result = pool.borrow(&connection_, &generation_);
  if (connection_ != nullptr) pool_ = &pool;
#ifdef DIRGATE_TEST_HOOKS
  if (result == BORROW_LENT) test_hooks::borrowed();
#endif
  return result;
}

bool Connection_loan::open_own(const Ldap_connection_options &options) {
  release();
  connection_ = new (std::nothrow) Ldap_connection();
  if (connection_ == nullptr) return true;
  if (connect_ldap(options, connection_)) return true;
  Statistics::add(statistics().private_connections_opened);
  return false;
}

void Connection_loan::release() {
  if (connection_ == nullptr) return;
  if (pool_ != nullptr) {
    pool_->give_back(&connection_);
    pool_->logger().log<Log_level::DEBUG>(11779);
  } else {
    delete connection_;
  }
  connection_ = nullptr;
  pool_ = nullptr;
}
