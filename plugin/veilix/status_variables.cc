/*
 * Small readers each take one figure from the key or dictionary registry, and the table pairs them
 * with names; no count is cached here, so loads and drops have nothing to update.
 */
#include "status_variables.h"

#include "engine/dictionary/registry.h"
#include "engine/key/key_registry.h"

namespace veilix {
namespace {

long long keys_loaded() {
  return static_cast<long long>(key_registry().size());
}
// The three dictionary figures come from separate totals() calls, so a load or drop in between can
// make them differ in moment.
long long dictionaries_loaded() {
  return static_cast<long long>(dictionary_registry.totals().dictionaries);
}
long long dictionary_terms() {
  return static_cast<long long>(dictionary_registry.totals().terms);
}
long long dictionary_bytes() {
  return static_cast<long long>(dictionary_registry.totals().memory_bytes);
}

}  // namespace

status_var_decl status_variables[] = {
    quarn::status_number<keys_loaded>("veilix_keys_loaded"),
    quarn::status_number<dictionaries_loaded>("veilix_dictionaries_loaded"),
    quarn::status_number<dictionary_terms>("veilix_dictionary_terms"),
    quarn::status_number<dictionary_bytes>("veilix_dictionary_bytes"),
    {nullptr, nullptr, 0},
};

}  // namespace veilix
