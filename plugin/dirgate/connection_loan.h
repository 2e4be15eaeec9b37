/* Connection_loan: the directory connection one login holds, and the one
 * way that hold ends.
 *
 * A loan holds nothing, a connection lent by the pool (a Pooled_connection:
 * the searching handle and its password checker), or a connection of the
 * login's own. Ending it (release(), taking another connection, or the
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
#include <memory>

#include "connection.h"
#include "status.h"

namespace dirgate {

class Ldap_connection_pool;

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
   * connection exactly when the result is ok() (Ldap_connection_pool::
   * borrow says how it fails). */
  Status borrow(Ldap_connection_pool &pool);
  /* Ends the current loan, then opens a connection of the login's own from
   * `options`. It is held even when opening failed, so that the failure can
   * name its server; the result is connect_ldap's (OUT_OF_MEMORY when it
   * cannot be allocated, and then nothing is held). */
  Status open_own(const Ldap_connection_options &options);
  /* Ends the current loan, then holds `connection` (opened by the caller;
   * may be null) as one of the login's own. */
  void hold_own(std::unique_ptr<Ldap_connection> connection) {
    release();
    own_ = std::move(connection);
  }
  /* Gives back or closes what is held; holding nothing, does nothing. */
  void release();

  /* The connection held (a pooled one's searching handle), or null. */
  Ldap_connection *connection() const {
    return pooled_ != nullptr ? &pooled_->connection : own_.get();
  }
  /* The pooled connection held, or null (nothing held, or an own one). */
  Pooled_connection *pooled() const { return pooled_.get(); }
  bool holds() const { return pooled_ != nullptr || own_ != nullptr; }
  bool is_pooled() const { return pooled_ != nullptr; }
  /* The pool's generation when the pooled connection was lent. */
  std::uint64_t pool_generation() const { return generation_; }

 private:
  void take(Connection_loan &other) {
    pooled_ = std::move(other.pooled_);
    own_ = std::move(other.own_);
    pool_ = other.pool_;
    generation_ = other.generation_;
    other.pool_ = nullptr;
  }

  /* At most one of the two is set. The pooled one goes back to `pool_` when
   * the loan ends; the own one is closed then. */
  Pooled_connection_ptr pooled_;
  std::unique_ptr<Ldap_connection> own_;
  Ldap_connection_pool *pool_ = nullptr; /* set with pooled_ */
  std::uint64_t generation_ = 0;
};

}  // namespace dirgate

#endif
