/* dirgate's status variables, as SHOW STATUS shows them.
 *
 * Each is read when SHOW STATUS runs: the counters (statistics.h) with an
 * atomic load, the pool's figures from the pool, the kept answers and the
 * throttled names from their owners, the servers' standing from the health
 * record. Before the start and after the stop (when the host shows none of
 * them) the figures of the running state read 0 and the servers' text is
 * empty. A counter or a rejection cause has its variable made from its row
 * in statistics.h; another figure is a row of status_table.cc.
 */
#ifndef DIRGATE_STATUS_TABLE_H
#define DIRGATE_STATUS_TABLE_H

struct status_var_decl;

namespace dirgate {

/* The declarations, ending in an entry whose name is null. */
extern status_var_decl status_variables[];

}  // namespace dirgate

#endif
