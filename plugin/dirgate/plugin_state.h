/* Plugin_state: everything dirgate keeps for the whole process while it runs.
 *
 * One object owns the configuration store, the logger, the failure budget,
 * the kept search answers, the records of connections (the server health
 * and discovery records and the counters: connection_records.h) and the
 * pool. The plug-in's start makes it and its stop destroys it; nothing it
 * owns outlives the stop, and a new start begins with an empty store, no
 * kept answer, no server's failure, counters at 0 and a new budget key. The
 * code below the edge never looks it up: the edge hands each part what it
 * needs by reference (the pool and the login take the store, the logger
 * and the records).
 *
 * The members are made in the order the parts need one another (the store,
 * then the logger, which the discovery refresh and the pool log to) and
 * destroyed in reverse: the pool first (it waits for its lent
 * connections), the logger next to last.
 *
 * Thread-safety: the object itself is made and destroyed while the host
 * runs no login, no assignment and no status read of the plug-in; in
 * between, each part is as thread-safe as its own header says.
 */
#ifndef DIRGATE_PLUGIN_STATE_H
#define DIRGATE_PLUGIN_STATE_H

#include <memory>

#include "config.h"
#include "connection_records.h"
#include "failure_budget.h"
#include "log_server.h"
#include "pool.h"
#include "search_cache.h"
#include "status.h"

namespace dirgate {

class Plugin_state {
 public:
  /* The store empty (every field at its default), the logger writing
   * nothing until the store's log level is loaded, the budget with a new
   * key (off until configured), no kept answer and no pool. Starts taking
   * the discovery refresh's lines into the logger. */
  Plugin_state();
  /* Destroys the pool (waiting for every lent connection), stops the
   * discovery refresh, then lets the rest go; the store wipes the service
   * password, the budget its key. */
  ~Plugin_state();
  Plugin_state(const Plugin_state &) = delete;
  Plugin_state &operator=(const Plugin_state &) = delete;

  Ldap_config &config() { return config_; }
  Logger_server &logger() { return logger_; }
  Failure_budget &budget() { return budget_; }
  Search_cache &search_cache() { return search_cache_; }
  /* Which servers failed lately. */
  Server_health &server_health() { return records_.health; }
  /* The three together, as connections and the pool record into them. */
  Connection_records &records() { return records_; }
  /* A snapshot of the store's connection settings, reaching this state's
   * logger and records. */
  Ldap_connection_options connection_options() {
    return Ldap_connection_options(config_, logger_, records_);
  }
  /* The counters (statistics.h), which the pool and the login count
   * into. */
  Statistics &statistics() { return records_.statistics; }
  /* Null until make_pool() has made one, and when it could not. */
  Ldap_connection_pool *pool() { return pool_.get(); }

  /* Makes the pool (not started) over this store and logger, unless one
   * exists. Fails (OUT_OF_MEMORY) when it cannot be allocated: the plug-in
   * then runs without one and every login opens its own connection. */
  Status make_pool();
  /* Destroys the pool (waiting for every lent connection) and deletes it;
   * the destructor does so when this has not run. Lets the stop run the
   * pool's end where an exception can still be caught. */
  void drop_pool();

 private:
  Ldap_config config_;
  Logger_server logger_;
  Failure_budget budget_;
  Search_cache search_cache_;
  Connection_records records_;
  std::unique_ptr<Ldap_connection_pool> pool_;
};

/* The running plug-in's state: made by the start, destroyed by the stop;
 * null before the first start, after a stop and after a failed start.
 * Defined by the plug-in's edge (auth_ldap.cc); for the edge's files only,
 * which the host calls only between the start and the stop (a variable's
 * callbacks also outside that span, which then act on the variable alone).
 */
Plugin_state *running_state();

/* Logs through the running state's logger when there is one, as logged
 * from the caller's place. */
template <Log_level kind, typename... Args>
void log_dirgate(Log_message message, Args... args) {
  if (Plugin_state *state = running_state())
    state->logger().log<kind>(message, args...);
}

}  // namespace dirgate

#endif
