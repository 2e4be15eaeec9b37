#include "service_registry.h"

#include <atomic>
#include <cstring>

#include "accounts.h"
#include "error_log.h"
#include "host/account_service.h"
#include "host/services.h"
#include "host/udf.h"
#include "session.h"

namespace quarn {
namespace {

// Atomic, so acquires and releases on different threads lose no update. It holds a single total
// and does not tell which service a handle belongs to.
std::atomic<long> outstanding{0};

bool is_charset(const char *attribute) {
  return attribute != nullptr && std::strcmp(attribute, "charset") == 0;
}

// Character sets the host knows; a result may only be declared in one.
bool known_charset(const char *name) {
  static const char *const sets[] = {"utf8mb4", "latin1", "binary", "utf8mb3",
                                     "ascii"};
  for (const char *s : sets)
    if (std::strcmp(s, name) == 0) return true;
  return false;
}

int argument_get(udf_args *args, const char *attribute, unsigned int index,
                 void **out) {
  if (args == nullptr || out == nullptr || !is_charset(attribute) ||
      args->extension == nullptr)
    return 1;
  auto *a = static_cast<Udf_argument_attributes *>(args->extension);
  // Both bounds must hold, because arg_count and the charsets vector are separate values and the
  // index is used on the vector.
  if (index >= args->arg_count || index >= a->charsets.size()) return 1;
  *out = const_cast<char *>(a->charsets[index].c_str());
  return 0;
}

int argument_set(udf_args *args, const char *attribute, unsigned int index,
                 void *value) {
  if (args == nullptr || value == nullptr || !is_charset(attribute) ||
      args->extension == nullptr)
    return 1;
  auto *a = static_cast<Udf_argument_attributes *>(args->extension);
  const char *name = static_cast<const char *>(value);
  if (index >= args->arg_count || index >= a->charsets.size() ||
      !known_charset(name))
    return 1;
  // This copies the name, so the caller's buffer need not outlive the call. Pointers that
  // argument_get gave out earlier for this index may no longer be valid.
  a->charsets[index] = name;
  return 0;
}

int result_get(udf_init *initid, const char *attribute, void **out) {
  if (initid == nullptr || out == nullptr || !is_charset(attribute) ||
      initid->extension == nullptr)
    return 1;
  auto *r = static_cast<Udf_result_attributes *>(initid->extension);
  *out = const_cast<char *>(r->charset.c_str());
  return 0;
}

int result_set(udf_init *initid, const char *attribute, void *value) {
  if (initid == nullptr || value == nullptr || !is_charset(attribute) ||
      initid->extension == nullptr)
    return 1;
  const char *name = static_cast<const char *>(value);
  // The set must match a known name exactly, including case: "latin1" is accepted, "LATIN1" is
  // refused.
  if (!known_charset(name)) return 1;
  static_cast<Udf_result_attributes *>(initid->extension)->charset = name;
  return 0;
}

udf_metadata_service metadata = {argument_get, argument_set, result_get,
                                 result_set};

// The accounts the calling thread's statement holds, or null.
const Accounts *accounts_in_statement() {
  THD *thd = _current_thd_noinline();
  return thd == nullptr ? nullptr : thd->accounts_in_statement;
}

// Copies `text` and a zero into `out` of `size` bytes; false when it does
// not fit (nothing is then copied: a cut string is another one).
bool copy_whole(const std::string &text, char *out, size_t size) {
  if (out == nullptr || text.size() >= size) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

int account_lookup(const char *name, char *plugin, size_t plugin_size,
                   char *auth_string, size_t auth_string_size,
                   size_t *auth_string_length) {
  const Accounts *accounts = accounts_in_statement();
  if (accounts == nullptr || name == nullptr || plugin == nullptr ||
      auth_string == nullptr || auth_string_length == nullptr)
    return QUARN_ACCOUNTS_UNAVAILABLE;
  const Account *account = accounts->find(name);
  if (account == nullptr) return QUARN_ACCOUNTS_NO_SUCH_ACCOUNT;
  if (account->plugin.size() >= plugin_size ||
      account->auth_string.size() >= auth_string_size)
    return QUARN_ACCOUNTS_TOO_LONG;
  copy_whole(account->plugin, plugin, plugin_size);
  copy_whole(account->auth_string, auth_string, auth_string_size);
  *auth_string_length = account->auth_string.size();
  return QUARN_ACCOUNTS_OK;
}

// The rule log_in applies to a login a plug-in accepted (accounts.cc).
int account_may_proceed_as(const char *login, const char *target) {
  const Accounts *accounts = accounts_in_statement();
  if (accounts == nullptr || login == nullptr || target == nullptr)
    return QUARN_ACCOUNTS_UNAVAILABLE;
  if (std::strcmp(login, target) == 0) return QUARN_ACCOUNTS_OK;
  if (accounts->find(target) == nullptr) return QUARN_ACCOUNTS_NO_SUCH_ACCOUNT;
  if (!accounts->may_proxy(login, target)) return QUARN_ACCOUNTS_NO_PROXY_GRANT;
  return QUARN_ACCOUNTS_OK;
}

quarn_accounts_service accounts_service = {account_lookup,
                                           account_may_proceed_as};

int acquire(const char *name, service_handle *out) {
  if (name == nullptr || out == nullptr) return 1;
  void *table = nullptr;
  if (std::strcmp(name, QUARN_SERVICE_UDF_METADATA) == 0)
    table = &metadata;
  else if (std::strcmp(name, QUARN_SERVICE_LOG_BUILTINS) == 0)
    table = log_builtins_table();
  else if (std::strcmp(name, QUARN_SERVICE_LOG_BUILTINS_STRING) == 0)
    table = log_builtins_string_table();
  else if (std::strcmp(name, QUARN_SERVICE_ACCOUNTS) == 0)
    table = &accounts_service;
  if (table == nullptr) return 1;
  *out = table;
  ++outstanding;
  return 0;
}

// The handle passed in has no influence here; the lookup goes by name alone.
int acquire_related(const char *name, service_handle, service_handle *out) {
  return acquire(name, out);
}

int release(service_handle handle) {
  if (handle == nullptr) return 1;
  --outstanding;
  return 0;
}

registry_service registry = {acquire, acquire_related, release};

// The registry itself counts as one handle, so the total returns to zero only after
// bootstrap_release as well.
registry_service *bootstrap_acquire() {
  ++outstanding;
  return &registry;
}

void bootstrap_release(registry_service *r) {
  if (r != nullptr) --outstanding;
}

registry_bootstrap_service bootstrap = {bootstrap_acquire, bootstrap_release};

}  // namespace

registry_bootstrap_service *registry_bootstrap() { return &bootstrap; }
long outstanding_service_handles() { return outstanding.load(); }

}  // namespace quarn
