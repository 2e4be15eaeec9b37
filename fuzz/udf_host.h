/* The host's side of loadable-function calls, for a fuzz target that loads a
 * plug-in library itself: the stand-in host's library (linked into the
 * target) provides what a plug-in resolves when it is loaded (connection,
 * message templates, warnings, error log, lock instrumentation, system
 * character set) and its service registry with "quarn_udf_metadata"; this
 * adds one client session that the calls run in.
 *
 * Single-threaded use only: the session is the calling thread's current one
 * from the first bootstrap() on.
 */
#ifndef QUARN_FUZZ_UDF_HOST_H
#define QUARN_FUZZ_UDF_HOST_H

#include <string>
#include <vector>

#include "host/services.h"
#include "host/udf.h"
#include "service_registry.h"

namespace udf_host {

/* What the host keeps behind udf_args::extension (one character-set name
 * per argument) and udf_init::extension (the result's character set, empty
 * until the function declares one). */
using Argument_attributes = quarn::Udf_argument_attributes;
using Result_attributes = quarn::Udf_result_attributes;

/* The bootstrap to store in the plug-in's plugin_registry_service before its
 * init. */
registry_bootstrap_service *bootstrap();

/* Whether the current connection holds SUPER (default true). */
void set_super(bool granted);

/* Acquired minus released handles of the registry and its services; zero
 * after the plug-in's de-initialisation. */
long outstanding_handles();

/* Warnings pushed since the last call ("<code> <text>" each), then cleared,
 * together with the error log's entries, so that a long run keeps no
 * history. */
std::vector<std::string> take_warnings();

}  // namespace udf_host

#endif
