// The service pointers the plug-in's declaration defines, for tests that
// link dirgate's base or core without its edge; fake_services::install sets
// them.
#include "host/services.h"

extern "C" {
registry_bootstrap_service *plugin_registry_service = nullptr;
quarn_malloc_service_t *quarn_malloc_service = nullptr;
}
