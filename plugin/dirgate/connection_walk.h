/* Connection_walk: the connections one login tries, and in what order.
 *
 * SIMPLE: a pooled connection, or one of the login's own when there is no
 * pool or the pool is not ready. After a failure at the connection level
 * the server is marked down and the login tried again, once per listed
 * server, so that logins fail over and recover by themselves. A pooled
 * connection may just have been stale: the pool is rebuilt first (unless
 * another login already did since this one borrowed; the rebuild passes
 * over servers that are down). A call that timed out, or a fresh
 * connection of the login's own, says nothing about staleness: only
 * another server can help then. The servers are counted only once a retry
 * is called for, so that a login that succeeds reads nothing more from the
 * store.
 *
 * AD-FOREST: after a first connection as SIMPLE would take it (which shows
 * that the directory can be reached at all), connections of the login's
 * own, one server of server_host after another. Servers that failed lately
 * rest: they are tried after all the others, and only when none of the
 * others answered. A server whose rest is over is probed by the one login
 * that claims it (the claims are held until the walk ends); for the others
 * it still rests. A kept answer is used on the server that found it: that
 * one is asked first (unless it rests). A server that fails at the
 * connection level passes the login on to the next one; a failure of the
 * user search that is not the connection's is the login's own and ends the
 * walk.
 *
 * Made for one login and used on its thread.
 */
#ifndef DIRGATE_CONNECTION_WALK_H
#define DIRGATE_CONNECTION_WALK_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "login_context.h"
#include "server_health.h"
#include "status.h"

namespace dirgate {

class Connection_loan;
class Kept_answer;

/* Takes a connection into `loan` (what it held is given back or closed
 * first): from the pool when the settings have one and no `private_host`
 * is given, otherwise one of the login's own, to `private_host` when one is
 * given. Passes over servers that let a time limit pass since `began`.
 * Starts a new attempt: the step's rejection record is cleared first. */
Status acquire_connection(const Step_context &step, Connection_loan &loan,
                          const std::string *private_host,
                          std::chrono::steady_clock::time_point began);

/* Gives back or closes the held connection (logged when none was held). */
void release_connection(const Step_context &step, Connection_loan &loan);

class Connection_walk {
 public:
  /* `kept`: the login's kept answer, whose server AD-FOREST asks first. */
  Connection_walk(const Step_context &step, Ldap_auth_method method,
                  const Kept_answer &kept,
                  std::chrono::steady_clock::time_point began);
  Connection_walk(const Connection_walk &) = delete;
  Connection_walk &operator=(const Connection_walk &) = delete;

  /* Takes the next connection to try into `loan`; false when the walk is
   * over (result() then says how). */
  bool next(Connection_loan &loan);
  /* The attempt on the connection next() gave ended with `result`.
   * `in_user_search`: it failed finding the user; `user_absent`: the user
   * search found no entry. */
  void attempted(Connection_loan &loan, const Status &result,
                 bool in_user_search, bool user_absent);

  /* The last attempt's outcome (or the failure to take a connection). */
  const Status &result() const { return result_; }
  /* The user search found no entry: on the last connection (SIMPLE), on
   * every server asked (AD-FOREST). */
  bool user_absent() const { return user_absent_; }

 private:
  bool next_simple(Connection_loan &loan);
  bool next_forest(Connection_loan &loan);
  /* The AD-FOREST order of the servers, and their probes. */
  void order_servers();
  void finish();
  /* Marks the held connection's server down after a connection-level
   * failure `ldap_rc` of a call on it, and says so in the log. */
  void note_server_failure(const Connection_loan &loan, int ldap_rc);

  const Step_context &step_;
  const Ldap_auth_method method_;
  const Kept_answer &kept_;
  const std::chrono::steady_clock::time_point began_;
  bool started_ = false;
  bool over_ = false;
  Status result_ = Status::failure(Failed_step::OTHER);
  bool user_absent_ = false;
  /* SIMPLE: the retries made, and how many the servers allow. */
  std::size_t tries_ = 0;
  std::size_t retry_limit_ = 0;
  /* AD-FOREST: the servers in the order they are tried, how many of them
   * are awake (the rest rest), the next one, whether one answered the
   * login, how many found no entry, and the probes claimed. */
  std::vector<std::string> servers_;
  std::vector<const std::string *> order_;
  std::size_t awake_ = 0;
  std::size_t position_ = 0;
  bool answered_ = false;
  std::size_t lacking_ = 0;
  std::vector<Server_probe> probes_;
};

}  // namespace dirgate

#endif
