/* The status variables of veilix: one table, one row per variable.
 *
 * The host shows them with SHOW STATUS while the plug-in is installed
 * (include/host/status.h). Every one is a QUARN_STATUS_FUNC that reads its
 * value when it is shown, under the lock of the registry it counts, since
 * other connections load and drop keys and dictionaries at any time; each
 * gives a QUARN_STATUS_LONGLONG.
 *
 *   veilix_keys_loaded          keys loaded (gen_key_load, not yet dropped)
 *   veilix_dictionaries_loaded  dictionaries loaded
 *   veilix_dictionary_terms     the distinct terms of every dictionary,
 *                               added up
 *   veilix_dictionary_bytes     the memory the dictionaries hold: each
 *                               one's block of terms and its index, in
 *                               whole pages as mapped, and its own record
 */
#ifndef VEILIX_STATUS_VARIABLES_H
#define VEILIX_STATUS_VARIABLES_H

#include "host/status.h"

namespace veilix {

/* The declaration's `status_vars`: the variables in the order above, ended
 * by an entry whose name is null. */
extern status_var_decl status_variables[];

}  // namespace veilix

#endif
