/* What the dirgate plug-in's declaration and a host would provide, for fuzz
 * targets that link dirgate's core alone: no host services (the logger and
 * the lock instrumentation then stay silent; with no connection there is no
 * one to warn), and a max_pool_size update that only stores the value since
 * there is no pool.
 */
#include "config.h"
#include "host/connection.h"
#include "host/locks.h"
#include "host/services.h"

extern "C" {
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
quarn_malloc_service_t *quarn_malloc_service = nullptr;
psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = nullptr;
void push_warning_printf(THD *, int, unsigned int, const char *, ...) {}
}

void set_max_pool_size(unsigned int value) {
  g_ldap_config.store_max_pool_size(value);
}
