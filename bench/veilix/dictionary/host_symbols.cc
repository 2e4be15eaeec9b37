// The host functions and data that veilix_core refers to, for a benchmark
// that calls the exported row functions without a host: no connection, no
// lock instrumentation (the registry then uses its native lock alone, as
// with a host that instruments nothing), no log.

#include <cstdarg>

#include "host/connection.h"
#include "host/locks.h"
#include "host/log.h"

namespace {
struct charset_tag {
  int unused;
} system_charset;
}  // namespace

extern "C" {

THD *_current_thd_noinline(void) { return nullptr; }
security_context *thd_security_context(THD *) { return nullptr; }
const char *ER_THD(THD *, int) { return "%s %s"; }
const char *ER_DEFAULT(int) { return "%s %s %s"; }
void push_warning_printf(THD *, int, unsigned int, const char *, ...) {}
int log_message(int, ...) { return 0; }
const charset_info *system_charset_info =
    reinterpret_cast<const charset_info *>(&system_charset);
psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = nullptr;
}
