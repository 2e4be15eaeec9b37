/* The variables as the host sees them: their declarations, the checks and
 * updates the host calls for every assignment, and the load of the store at
 * the plug-in's start. For the plug-in's edge; the table they are made from
 * is variables.h.
 *
 * The host publishes the declarations, writes each variable's default (or
 * start-up value) into its storage before the start, and calls a
 * variable's check and update callbacks for every assignment. While the
 * plug-in runs, an accepted assignment reaches the running state
 * (plugin_state.h); without one (before the start, after the stop) it only
 * changes the variable, which the next start loads.
 */
#ifndef DIRGATE_VARIABLE_CHECKS_H
#define DIRGATE_VARIABLE_CHECKS_H

#include "status.h"

struct sys_var_decl;

namespace dirgate {

class Plugin_state;

/* The declarations, in row order, ending in a null entry. */
extern sys_var_decl *system_variables[];

/* Fills `state`'s store from the variables, as assignments would, and masks
 * the password variable, also when it holds the empty default. Every text
 * value is checked first as an assignment would be (a refused one writes an
 * error line naming it), once the logger has the values' level; a ca_path
 * that names nothing readable only warns, as the file may appear before the
 * first TLS connection. The method comes last, so that an unknown name is
 * logged. Fails (SETTINGS) when a value is refused or the method name is
 * missing or unknown; the store is then not filled, or filled but for the
 * method. Runs while no other thread uses the state. */
Status load_store_from_variables(Plugin_state &state);

/* What dirgate_auth_method_name shows now (null: no value). */
const char *shown_auth_method_name();

}  // namespace dirgate

#endif
