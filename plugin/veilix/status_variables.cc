#include "status_variables.h"

#include <cstring>

#include "engine/dictionary/registry.h"
#include "engine/key/key_registry.h"

namespace veilix {
namespace {

long long keys_loaded() {
  return static_cast<long long>(key_registry().size());
}
long long dictionaries_loaded() {
  return static_cast<long long>(dictionary_registry.totals().dictionaries);
}
long long dictionary_terms() {
  return static_cast<long long>(dictionary_registry.totals().terms);
}
long long dictionary_bytes() {
  return static_cast<long long>(dictionary_registry.totals().memory_bytes);
}

/* The host's status function for `Read`: the number goes into the host's
 * buffer. Nothing unwinds into the host; a failed read shows no value. */
template <long long (*Read)()>
int show(THD *, status_var_decl *shown, char *buffer) noexcept {
  try {
    const long long value = Read();
    std::memcpy(buffer, &value, sizeof value);
    shown->type = QUARN_STATUS_LONGLONG;
    shown->value = buffer;
    return 0;
  } catch (...) {
    return 1;
  }
}

template <long long (*Read)()>
status_var_decl row(const char *name) {
  quarn_status_fn fn = &show<Read>;
  return {name, reinterpret_cast<void *>(fn), QUARN_STATUS_FUNC};
}

}  // namespace

status_var_decl status_variables[] = {
    row<keys_loaded>("veilix_keys_loaded"),
    row<dictionaries_loaded>("veilix_dictionaries_loaded"),
    row<dictionary_terms>("veilix_dictionary_terms"),
    row<dictionary_bytes>("veilix_dictionary_bytes"),
    {nullptr, nullptr, 0},
};

}  // namespace veilix
