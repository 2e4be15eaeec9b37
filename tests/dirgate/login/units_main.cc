// The pure tests link the core alone; these are what the plug-in's
// declaration would provide.
#include "config.h"
#include "host/services.h"
#include "log_server.h"

registry_bootstrap_service *plugin_registry_service = nullptr;
quarn_malloc_service_t *quarn_malloc_service = nullptr;
#include "host/locks.h"
psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = nullptr;
#include "host/connection.h"

using namespace dirgate;
void push_warning_printf(THD *, int, unsigned int, const char *, ...) {}
