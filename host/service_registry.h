// The service registry plug-ins reach through `plugin_registry_service`, and
// the loadable-function metadata service it hands out.
#ifndef QUARN_HOST_SERVICE_REGISTRY_H
#define QUARN_HOST_SERVICE_REGISTRY_H

#include <string>
#include <vector>

struct registry_bootstrap_service;

namespace quarn {

registry_bootstrap_service *registry_bootstrap();
// Handles acquired and not released (registry included).
long outstanding_service_handles();

// Host-private attributes behind udf_args::extension (one per argument) and
// udf_init::extension (the result). The metadata service reads and writes
// them.
struct Udf_argument_attributes {
  std::vector<std::string> charsets;
};
struct Udf_result_attributes {
  std::string charset;
};

}  // namespace quarn

#endif
