/* The start-up variables of veilix, read-only at run time:
 *
 *   veilix_key_files         "name=path,..." key files to load when the
 *                            plug-in starts, each as gen_key_load(path, name)
 *   veilix_dictionary_files  "name=path,..." dictionary files to load, each
 *                            as gen_dictionary_load(path, name)
 *
 * Blanks around names, paths and commas are ignored; a path cannot hold a
 * comma. Each entry that is not name=path, and each file that does not load,
 * is one warning in the error log that names the variable, the entry and the
 * reason; the plug-in starts all the same, with what did load (each load
 * writes its information line, activity_log.h). What loaded shows in
 * gen_key_list(), gen_dictionary_list() and the status variables.
 */
#ifndef VEILIX_STARTUP_FILES_H
#define VEILIX_STARTUP_FILES_H

#include "host/sysvar.h"

namespace veilix {

/* The declaration's `system_vars`, ended by a null. */
extern sys_var_decl *system_variables[];

/* Loads what the two variables name. Called by the plug-in's
 * initialisation, after the plug-in counts as installed. */
void load_startup_files() noexcept;

}  // namespace veilix

#endif
