/* A minimal stand-in for the host's services, for tests that call dirgate's
 * code directly: the registry with the two logging services (lines are kept
 * in memory), the memory service, and the lock instrumentation counting
 * every wait and unlock. It defines the host's data symbols, so a test binary
 * uses either this or the host library, never both. The plug-in's own
 * service pointers come from the plug-in's edge (dirgate_hooked) or, for a
 * test of the base or the core alone, from fake_plugin_pointers.cc.
 */
#ifndef TESTS_DIRGATE_FAKE_SERVICES_H
#define TESTS_DIRGATE_FAKE_SERVICES_H

#include <string>
#include <vector>

struct Captured_line {
  long long priority = -1;
  long long code = -1;
  long long source_line = -1;
  std::string component, source_file, function, text;
  bool has_message = false;
};

namespace fake_services {

/* Points plugin_registry_service, quarn_malloc_service and the lock services
 * at the fakes and forgets earlier lines. `offered` decides which logging
 * services the registry hands out. */
enum Offer { BOTH, ONLY_LOG, NONE };
void install(Offer offered = BOTH);
/* Sets the plug-in's service pointers to null, as a host without them. */
void uninstall();

std::vector<Captured_line> lines();
void clear_lines();
/* Lines whose text contains `part`. */
std::vector<Captured_line> lines_with(const std::string &part);
/* Handles acquired and not yet released (registry included). */
int outstanding_handles();
/* Read and write waits reported for LOCK_option, and unlocks. */
long read_waits();
long write_waits();
long unlocks();

}  // namespace fake_services

#endif
