/* Connection_records: what opening connections and lending them record for
 * the process: which servers failed lately (server_health.h), the servers
 * that DNS SRV records list (server_discovery.h) and the counters that the
 * status variables show (statistics.h).
 *
 * The plug-in holds one, in its owner of the running state
 * (plugin_state.h), made at the start and gone at the stop; the options of
 * every connection and the pool reach it by reference. A test makes one of
 * its own, so that what one test records never reaches another.
 *
 * Thread-safety: each record guards itself.
 */
#ifndef DIRGATE_CONNECTION_RECORDS_H
#define DIRGATE_CONNECTION_RECORDS_H

#include "server_discovery.h"
#include "server_health.h"
#include "statistics.h"

namespace dirgate {

struct Connection_records {
  Server_health health;
  Server_discovery discovery;
  Statistics statistics;
};

}  // namespace dirgate

#endif
