/* What the dirgate plug-in's declaration and a host would provide, for fuzz
 * targets that link dirgate's core alone: no host services (the logger and
 * the lock instrumentation then stay silent; with no connection there is no
 * one to warn), and the store and the logger the targets hand to the code
 * they drive.
 */
#include "config.h"
#include "host/connection.h"
#include "host/locks.h"
#include "host/plugin.h"
#include "host/services.h"
#include "log_server.h"

using namespace dirgate;

extern "C" {
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
quarn_malloc_service_t *quarn_malloc_service = nullptr;
psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = nullptr;
void push_warning_printf(THD *, int, unsigned int, const char *, ...) {}
}

Ldap_config g_ldap_config;
Logger_server g_logger(0);
