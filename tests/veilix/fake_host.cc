/*
 * Supplies the functions and data that the plug-in takes from its host, and records in globals
 * what is done with them. Control enters at bootstrap(), whose registry hands out the metadata
 * service, which reads and writes character sets through the extension pointers. The switches are
 * read at call time, so a test can turn a failure on between two calls. Successful acquires raise
 * the two counters and releases lower them, while error messages are expanded into log_entries.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/connection.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/udf.h"

namespace fake_host {

Switches switches;
std::vector<Log_entry> log_entries;
int open_service_handles = 0;
int open_registries = 0;
const char *const PLUGIN_EXCEPTION_TEMPLATE =
    "Exception while %s plugin '%s': %s";

namespace {

// Returns 0 on success and 1 on failure, as the other service functions here do. The index is only
// checked against arg_count: each valid index gives the same name from the extension.
int argument_get(udf_args *args, const char *attribute, unsigned int index,
                 void **out) {
  if (switches.fail_argument_charset || std::string(attribute) != "charset" ||
      index >= args->arg_count)
    return 1;
  const char *name = static_cast<const char *>(args->extension);
  *out = const_cast<char *>(name != nullptr ? name : "binary");
  return 0;
}
int argument_set(udf_args *, const char *, unsigned int, void *) { return 1; }
int result_get(udf_init *, const char *, void **) { return 1; }
// Copies the name into the test's string, so the caller's buffer need not live on after the call.
int result_set(udf_init *initid, const char *attribute, void *value) {
  if (switches.fail_result_charset || std::string(attribute) != "charset" ||
      initid->extension == nullptr)
    return 1;
  *static_cast<std::string *>(initid->extension) =
      static_cast<const char *>(value);
  return 0;
}
udf_metadata_service metadata = {argument_get, argument_set, result_get,
                                 result_set};

// Only a successful acquire raises the counter, so a refused one must not be followed by a
// release.
int acquire(const char *name, service_handle *out) {
  if (std::string(name) != QUARN_SERVICE_UDF_METADATA ||
      switches.hide_metadata_service)
    return 1;
  *out = &metadata;
  ++open_service_handles;
  return 0;
}
int acquire_related(const char *, service_handle, service_handle *) {
  return 1;
}
int release(service_handle) {
  --open_service_handles;
  return 0;
}
registry_service registry = {acquire, acquire_related, release};

registry_service *acquire_registry() {
  // Throws before the counter goes up, so a failed acquire leaves no registry to release.
  if (switches.throw_from_registry)
    throw std::runtime_error("registry unavailable");
  ++open_registries;
  return &registry;
}
void release_registry(registry_service *) { --open_registries; }
registry_bootstrap_service bootstrap_service = {acquire_registry,
                                                release_registry};

}  // namespace

registry_bootstrap_service *bootstrap() { return &bootstrap_service; }

// The counters are set to zero whatever is still open, so a handle released after a reset would
// bring its counter to -1.
void reset() {
  switches = Switches{};
  log_entries.clear();
  open_service_handles = 0;
  open_registries = 0;
}

}  // namespace fake_host

/* ---- The host's exported functions and data ---- */

extern "C" {

// Reads the arguments as pairs of an int key and a value until the message key, whose format and
// arguments take up the rest of the list. The message must therefore come last, and a list without
// one would be read past its end.
int log_message(int log_type, ...) {
  if (log_type != QUARN_LOG_TYPE_ERROR) return 1;
  fake_host::Log_entry entry;
  va_list ap;
  va_start(ap, log_type);
  for (;;) {
    const int key = va_arg(ap, int);
    if (key == QUARN_LOG_ITEM_MESSAGE) {
      const char *format = va_arg(ap, const char *);
      char text[1024];
      // Text beyond 1023 characters is cut off; the buffer always ends in a zero byte.
      std::vsnprintf(text, sizeof text, format, ap);
      entry.message = text;
      break;
    }
    // A value must be fetched with its own type even when it is not recorded, or the next key
    // would be read from the wrong place. Three keys carry an int, and the others are taken as
    // strings.
    switch (key) {
      case QUARN_LOG_ITEM_PRIORITY:
      case QUARN_LOG_ITEM_SRC_LINE:
      case QUARN_LOG_ITEM_SQL_ERRCODE: {
        const int value = va_arg(ap, int);
        if (key == QUARN_LOG_ITEM_PRIORITY) entry.priority = value;
        break;
      }
      default: {
        const char *value = va_arg(ap, const char *);
        if (key == QUARN_LOG_ITEM_SRC_FILE && value != nullptr)
          entry.source_file = value;
        if (key == QUARN_LOG_ITEM_SUBSYSTEM) entry.has_subsystem_item = true;
        break;
      }
    }
  }
  va_end(ap);
  fake_host::log_entries.push_back(entry);
  return 0;
}

const char *ER_DEFAULT(int code) {
  return code == QUARN_ER_PLUGIN_EXCEPTION
             ? fake_host::PLUGIN_EXCEPTION_TEMPLATE
             : "unknown message %d";
}
const char *ER_THD(THD *, int code) { return ER_DEFAULT(code); }
// There is no current connection, so code under test runs as if outside a session.
THD *_current_thd_noinline(void) { return nullptr; }
security_context *thd_security_context(THD *) { return nullptr; }
void push_warning_printf(THD *, int, unsigned int, const char *, ...) {}

struct charset_info {
  int id;
};
static const charset_info fake_system_charset = {33};
const charset_info *system_charset_info = &fake_system_charset;

psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = nullptr;

}  // extern "C"
