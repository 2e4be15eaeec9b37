/* The host's side of loadable-function calls, for a fuzz target that loads a
 * plug-in library itself: the host functions and data a plug-in resolves
 * when it is loaded (connection, message templates, warnings, error log,
 * lock instrumentation, system character set), a service registry that
 * offers "quarn_udf_metadata", and the per-call records that service reads.
 *
 * The binary must export its symbols (linked with ENABLE_EXPORTS) so that
 * the plug-in resolves them from it. Single-threaded use only.
 */
#ifndef QUARN_FUZZ_UDF_HOST_H
#define QUARN_FUZZ_UDF_HOST_H

#include <string>
#include <vector>

#include "host/services.h"
#include "host/udf.h"

namespace udf_host {

/* What the host keeps behind udf_args::extension: one character-set name per
 * argument. */
struct Argument_attributes {
  std::vector<std::string> charsets;
};

/* What the host keeps behind udf_init::extension: the result's character
 * set, empty until the function declares one. */
struct Result_attributes {
  std::string charset;
};

/* The bootstrap to store in the plug-in's plugin_registry_service before its
 * init. */
registry_bootstrap_service *bootstrap();

/* Whether the current connection holds SUPER (default true). */
void set_super(bool granted);

/* Acquired minus released handles of the registry and its services; zero
 * after the plug-in's de-initialisation. */
long outstanding_handles();

/* Warnings pushed since the last call, then cleared. */
std::vector<std::string> take_warnings();

}  // namespace udf_host

#endif
