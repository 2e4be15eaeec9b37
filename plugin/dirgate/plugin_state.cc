// The owner of dirgate's process-wide state (plugin_state.h).
#include "plugin_state.h"

#include <new>
#include <utility>

#include "server_discovery.h"
#include "test_hooks.h"

namespace dirgate {

// The logger starts at the store's level, 0 until the store is loaded, so
// that nothing is written with a level the administrator did not choose.
Plugin_state::Plugin_state() : logger_(config_.get<Variable::log_status>()) {
  records_.discovery.start_refresh(logger_);
}

Plugin_state::~Plugin_state() {
  drop_pool();
  records_.discovery.stop_refresh();  // its thread logs to the logger
}

void Plugin_state::drop_pool() {
  if (std::unique_ptr<Ldap_connection_pool> pool = std::move(pool_))
    pool->destroy();
}

Status Plugin_state::make_pool() {
  if (pool_ != nullptr) return Status::success();
  if (!fault_point("pool allocation"))
    pool_.reset(new (std::nothrow)
                    Ldap_connection_pool(config_, logger_, records_));
  if (pool_ == nullptr) return Status::failure(Failed_step::OUT_OF_MEMORY);
  return Status::success();
}

}  // namespace dirgate
