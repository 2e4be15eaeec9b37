/* A minimal stand-in for the host's side of the plug-in interface, for the
 * tests that drive veilix without the real stand-in host: the host's
 * exported functions and data (error log, message templates, connection,
 * character set), a service registry with its bootstrap, and the
 * loadable-function metadata service.
 *
 * Character sets: the fake metadata service reads argument 1's character
 * set from udf_args::extension (a `const char *`, null: "binary") and
 * records the result's character set in udf_init::extension, which must
 * point at a std::string owned by the test (null: the set fails).
 *
 * Not thread-safe: configure it before starting threads.
 */
#ifndef VEILIX_TESTS_FAKE_HOST_H
#define VEILIX_TESTS_FAKE_HOST_H

#include <string>
#include <vector>

#include "host/services.h"

namespace fake_host {

struct Log_entry {
  int priority = 0;
  std::string source_file;
  bool has_subsystem_item = false;  // the subsystem item was present
  std::string message;              // the expanded message
};

struct Switches {
  bool hide_metadata_service = false;  // acquire("quarn_udf_metadata") fails
  bool throw_from_registry = false;    // the bootstrap's acquire throws
  bool fail_argument_charset = false;
  bool fail_result_charset = false;
};

extern Switches switches;
extern std::vector<Log_entry> log_entries;
/* Handles acquired and not yet released, and registries likewise. */
extern int open_service_handles;
extern int open_registries;

/* The bootstrap to store in a plug-in's plugin_registry_service. */
registry_bootstrap_service *bootstrap();

/* Clears the log, the counters and the switches. */
void reset();

/* The text ER_DEFAULT gives for the plug-in exception message. */
extern const char *const PLUGIN_EXCEPTION_TEMPLATE;

}  // namespace fake_host

#endif
