/* Connection_loan: the directory connection one login holds, and the one
 * way that hold ends.
 *
 * A loan holds nothing, a connection lent by the pool, or a connection of
 * the login's own. Ending it (release(), taking another connection, or the
 * loan going out of scope) gives a pooled connection back to the pool it
 * came from (debug message 11779) and closes an own one, so on every path a
 * login takes no connection outlives it and none goes back twice.
 *
 * Move-only. A loan is used by one thread at a time; the pool guards
 * itself, and outlives every loan of its connections (its destruction waits
 * until they are back).
 */
#ifndef DIRGATE_CONNECTION_LOAN_H
#define DIRGATE_CONNECTION_LOAN_H

#include <cstdint>

#include "pool.h"

class Ldap_connection_pool;
struct Ldap_connection;
struct Ldap_connection_options;

class Connection_loan {
 public:
  Connection_loan() = default;
  ~Connection_loan() { release(); }
  Connection_loan(Connection_loan &&other) noexcept { take(other); }
  Connection_loan &operator=(Connection_loan &&other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Connection_loan(const Connection_loan &) = delete;
  Connection_loan &operator=(const Connection_loan &) = delete;

  /* Ends the current loan, then borrows from `pool`; the loan holds a
   * connection exactly when the result is BORROW_LENT. */
  Borrow_result borrow(Ldap_connection_pool &pool);
  /* Ends the current loan, then opens a connection of the login's own from
   * `options`. It is held even when opening failed, so that the failure can
   * name its server; returns true then (and when it cannot be allocated). */
  bool open_own(const Ldap_connection_options &options);
  /* Ends the current loan, then holds `connection` (opened by the caller,
   * who gives up its ownership; may be null) as one of the login's own. */
  void hold_own(Ldap_connection *connection) {
    release();
    connection_ = connection;
  }
  /* Gives back or closes what is held; holding nothing, does nothing. */
  void release();

  /* The connection held, or null. */
  Ldap_connection *connection() const { return connection_; }
  bool holds() const { return connection_ != nullptr; }
  bool is_pooled() const { return pool_ != nullptr; }
  /* The pool's generation when the pooled connection was lent. */
  std::uint64_t pool_generation() const { return generation_; }

 private:
  void take(Connection_loan &other) {
    connection_ = other.connection_;
    pool_ = other.pool_;
    generation_ = other.generation_;
    other.connection_ = nullptr;
    other.pool_ = nullptr;
  }

  /* Owned by the loan until release gives it back to `pool_` (pooled) or
   * deletes it (own). */
  Ldap_connection *connection_ = nullptr;
  Ldap_connection_pool *pool_ = nullptr; /* null for an own connection */
  std::uint64_t generation_ = 0;
};

#endif
