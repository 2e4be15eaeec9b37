/* Hooks for tests, compiled only into the test variant of the plug-in
 * (DIRGATE_TEST_HOOKS defined); dirgate.so has none of them.
 *
 * A fault point names a place in the code. In dirgate.so it is an empty
 * inline function. In the test variant it counts each pass and, when a test
 * has armed it, throws there (std::bad_alloc or a value that is no
 * std::exception), or makes the allocation it stands for fail, so that the
 * tests can drive the paths that only an exhausted memory or a broken
 * library would take.
 */
#ifndef DIRGATE_TEST_HOOKS_H
#define DIRGATE_TEST_HOOKS_H

#include <memory>

#include "status.h"

namespace dirgate {

#ifdef DIRGATE_TEST_HOOKS

class Ldap_connection_pool;
class Plugin_state;

/* Throws when armed to throw at `where` (with `what`, when given, naming
 * the case: "update", "server_host"); returns true when armed to fail there;
 * false otherwise. */
bool fault_point(const char *where, const char *what = nullptr);

namespace test_hooks {

enum Fault { NONE, THROW_BAD_ALLOC, THROW_NON_STANDARD, FAIL };
/* Arms the point for its next pass (only one point is armed at a time);
 * NONE disarms. */
void arm(const char *where, const char *what, Fault fault);
/* Passes through the point since the library was loaded. */
long passes(const char *where, const char *what);

/* The plug-in's running state (defined with the plug-in's edge): null
 * outside the start-to-stop span; a test that drives the variables'
 * callbacks without the start puts one of its own here (and resets it). */
std::unique_ptr<Plugin_state> &state();
/* The running state's pool; null without a running state or a pool. */
Ldap_connection_pool *pool();
/* Fills the running state's store from the variables, as the plug-in's
 * start does. Needs a running state. */
Status load_store();

/* Ends the rest of every server in the running state's health record now,
 * as if SERVER_REST_TIME had passed since it failed: the next connection
 * to try one probes it (defined with the plug-in's edge). Nothing without
 * a running state. */
void end_server_rests();

/* Makes every idle connection of the plug-in's pool look idle for
 * POOL_IDLE_TIME already, as if that time had passed since each came back:
 * the next borrow or give_back closes surplus ones (defined with the pool,
 * pool.cc). Nothing without a pool. */
void age_idle_connections();

/* From now on, each login that borrows a connection from the pool waits
 * after the borrow until `count` logins have borrowed since this call (at
 * most 60 s, after which each goes on alone); then all go on at once. Lets a
 * test hold `count` connections lent at the same time without stopping the
 * directory. 0 turns the hold off and lets every waiting login go. */
void hold_borrowers(int count);
/* Called by the loan after each borrow that lent a connection
 * (connection_loan.cc). */
void borrowed();

}  // namespace test_hooks

#else

inline bool fault_point(const char *, const char * = nullptr) { return false; }

#endif

}  // namespace dirgate

#endif
