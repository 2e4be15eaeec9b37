/*
 * Plays the server for a plug-in that the fuzz target loads itself, with static objects in place
 * of a real connection and registry. The plug-in goes from bootstrap() to the registry, from there
 * to the metadata table, and that table's functions read and write the records behind the
 * extension pointers. Successful acquires and releases move g_handles up and down, and
 * push_warning_printf fills g_warnings; the fuzz target reads both through outstanding_handles and
 * take_warnings.
 */
#include "udf_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/connection.h"
#include "host/locks.h"
#include "host/log.h"

// Only the address of g_thd matters: thd_security_context compares it, and the member is not read
// here.
struct THD {
  int unused;
};
struct charset_info {
  const char *name;
};

namespace {

THD g_thd = {0};
security_context g_context = {QUARN_SUPER_ACL};
const charset_info g_system_charset = {"utf8mb4"};
// Signed, so one release too many shows as -1 instead of wrapping round.
long g_handles = 0;
std::vector<std::string> g_warnings;

bool is_charset(const char *attribute) {
  return attribute != nullptr && std::strcmp(attribute, "charset") == 0;
}

// Returns 0 on success and 1 on refusal, leaving *out untouched. The pointer leads into the host's
// own string, so a later argument_set on the same index can invalidate it.
int argument_get(udf_args *args, const char *attribute, unsigned int index,
                 void **out) {
  if (args == nullptr || out == nullptr || !is_charset(attribute) ||
      args->extension == nullptr)
    return 1;
  auto *a = static_cast<udf_host::Argument_attributes *>(args->extension);
  // Both bounds are needed because the two sizes are set independently: with two arguments but one
  // recorded name, index 1 is refused.
  if (index >= args->arg_count || index >= a->charsets.size()) return 1;
  *out = const_cast<char *>(a->charsets[index].c_str());
  return 0;
}

int argument_set(udf_args *args, const char *attribute, unsigned int index,
                 void *value) {
  if (args == nullptr || value == nullptr || !is_charset(attribute) ||
      args->extension == nullptr)
    return 1;
  auto *a = static_cast<udf_host::Argument_attributes *>(args->extension);
  if (index >= args->arg_count || index >= a->charsets.size()) return 1;
  a->charsets[index] = static_cast<const char *>(value);
  return 0;
}

int result_get(udf_init *initid, const char *attribute, void **out) {
  if (initid == nullptr || out == nullptr || !is_charset(attribute) ||
      initid->extension == nullptr)
    return 1;
  *out = const_cast<char *>(
      static_cast<udf_host::Result_attributes *>(initid->extension)
          ->charset.c_str());
  return 0;
}

int result_set(udf_init *initid, const char *attribute, void *value) {
  if (initid == nullptr || value == nullptr || !is_charset(attribute) ||
      initid->extension == nullptr)
    return 1;
  // The name is the caller's until the call returns: copy it.
  static_cast<udf_host::Result_attributes *>(initid->extension)->charset =
      static_cast<const char *>(value);
  return 0;
}

udf_metadata_service g_metadata = {argument_get, argument_set, result_get,
                                   result_set};

// One name is known. For another one *out and the count stay as they were, so a failed acquire
// must not be released.
int acquire(const char *name, service_handle *out) {
  if (name == nullptr || out == nullptr) return 1;
  if (std::strcmp(name, QUARN_SERVICE_UDF_METADATA) != 0) return 1;
  *out = &g_metadata;
  ++g_handles;
  return 0;
}
int acquire_related(const char *name, service_handle, service_handle *out) {
  return acquire(name, out);
}
// Serves the registry and its service alike, as the handle is only tested for null.
int release(service_handle handle) {
  if (handle == nullptr) return 1;
  --g_handles;
  return 0;
}
registry_service g_registry = {acquire, acquire_related, release};

registry_service *bootstrap_acquire() {
  // The registry itself counts as a handle: bootstrap plus one acquired service gives 2, and both
  // must go back to reach 0.
  ++g_handles;
  return &g_registry;
}
void bootstrap_release(registry_service *) { --g_handles; }
registry_bootstrap_service g_bootstrap = {bootstrap_acquire, bootstrap_release};

}  // namespace

namespace udf_host {
registry_bootstrap_service *bootstrap() { return &g_bootstrap; }
void set_super(bool granted) {
  // Replaces the whole mask, not just one bit.
  g_context.global_access = granted ? QUARN_SUPER_ACL : 0;
}
long outstanding_handles() { return g_handles; }
std::vector<std::string> take_warnings() {
  std::vector<std::string> out;
  out.swap(g_warnings);
  return out;
}
}  // namespace udf_host

extern "C" {

QUARN_HOST_API THD *_current_thd_noinline(void) { return &g_thd; }

QUARN_HOST_API security_context *thd_security_context(THD *thd) {
  return thd == &g_thd ? &g_context : nullptr;
}

// The number of %s is a contract with the code that expands the text: two, three and one string
// here, and none in the fallback.
QUARN_HOST_API const char *ER_DEFAULT(int code) {
  switch (code) {
    case QUARN_ER_WARN_DEPRECATED_SYNTAX:
      return "'%s' is deprecated and will be removed in a future release. "
             "Please use %s instead";
    case QUARN_ER_PLUGIN_EXCEPTION:
      return "Exception while %s in plugin %s: %s";
    case QUARN_ER_SPECIFIC_ACCESS_DENIED:
      return "Access denied; you need (at least one of) the %s privilege(s) "
             "for this operation";
    default:
      return "Unknown message";
  }
}

QUARN_HOST_API const char *ER_THD(THD *, int code) { return ER_DEFAULT(code); }

QUARN_HOST_API void push_warning_printf(THD *, int, unsigned int code,
                                        const char *format, ...) {
  // Expanding the template reads every argument the plug-in passed.
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 bytes and a terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_warnings.push_back(std::to_string(code) + " " + text);
}

// Entries are not kept: the plug-in writes one only when its own
// initialisation fails, which the target reports by itself.
__attribute__((visibility("default"))) int log_message(int, ...) { return 0; }

QUARN_HOST_API const charset_info *system_charset_info = &g_system_charset;

// No lock instrumentation: plug-in locks use their native lock only.
__attribute__((visibility("default")))
psi_rwlock_service_t *psi_rwlock_service = nullptr;
__attribute__((visibility("default"))) psi_mutex_service_t *psi_mutex_service =
    nullptr;

}  // extern "C"
