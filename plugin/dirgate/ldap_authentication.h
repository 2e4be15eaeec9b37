/* The login's run: one login's request, from the password packet's bytes to
 * the account the login proceeds as, walked as steps over one settings
 * value taken when the login begins.
 *
 * The plug-in's edge turns the host's handles into a Login_request (the
 * name, the password's bytes, the client's host and the account's
 * authentication string) and copies the Login_outcome back; nothing here
 * knows the host. An object is made for one login and run once; it lives
 * on that login's thread and is never shared. What it needs from the
 * process (Login_services: the configuration store, the statistics, the
 * pool, the logger, the failure budget, the kept searches) its creator
 * hands it; they outlive the object. The connection the login holds is a
 * Connection_loan, given back or closed on every path before run()
 * returns. The password is wiped when run() returns.
 *
 * The steps, each in a file of its own: the settings (login_settings.h),
 * the failure budget (failure_budget.h), the connections tried and their
 * order (connection_walk.h), the user's DN (user_search.h), the password's
 * bind (login_bind.h), the groups and the account (login_groups.h), the
 * kept searches (login_cache.h) and the rejection's line
 * (login_rejection.h).
 *
 * The directory's operations of one login:
 *   pooled: user search, user bind, group search. The pooled connection's
 *     handle stays bound as the service account for every search (its
 *     service bind is made once, when the connection is opened, and again
 *     only after a call on it failed or the service credentials changed);
 *     the password is checked by a bind on the connection's second handle
 *     (Pooled_connection::password_checker), which never searches. The group
 *     search is made only once the password is proved.
 *   own connection: service bind (the one that proves the new connection),
 *     user search, group search, user bind. The bind comes last, so the
 *     handle is never bound back to the service account; the groups found
 *     count only once the bind has succeeded.
 *   own connection without a service account: anonymous bind, user search,
 *     user bind, then the group search bound as the user (a directory may
 *     show the groups to the user alone). The connection is closed after
 *     the login, so no other search runs with that bind.
 *   Groups read from the user's own entry ("{GA}attr") whose filter is told
 *     by the entry alone ("(objectClass=*)" or "(attr=*)") come with the user
 *     search, which then asks for that attribute: one search less.
 *   A DN given by the authentication string needs no user search.
 * With the cache on (a Search_cache and a time above 0), a login whose name
 * and authentication string were searched for within the time takes what
 * those searches found instead of searching: it makes only the user's bind
 * (on the password checker, or as the own connection's one call), and a
 * name kept as having no entry is refused before any connection is taken.
 * A refused bind of a kept DN ends its entry.
 * A login is proved only by the directory accepting the user's DN with the
 * password given now: the user's bind is never skipped.
 */
#ifndef DIRGATE_LDAP_AUTHENTICATION_H
#define DIRGATE_LDAP_AUTHENTICATION_H

#include <chrono>
#include <optional>
#include <string>

// config.h comes before the LDAP headers, whose macros reuse its method names.
#include "config.h"
#include "login_context.h"
#include "secret.h"

namespace dirgate {

/* One login as the host asked for it. */
struct Login_request {
  std::string name;        /* the login name */
  Secret password;         /* the clear password, whole */
  std::string client_host; /* the client's host name or address; may be empty */
  /* The account's authentication string; none when the host gave none. */
  std::optional<std::string> auth_string;
  /* The longest account name the login may proceed as, and the longest DN
   * it may record as the external user (the host's fields: 96 and 511
   * bytes). A login that would end with a longer one is rejected: a cut
   * name is another account. */
  std::size_t longest_account = std::string::npos;
  std::size_t longest_external_user = std::string::npos;
};

/* What came of it. */
struct Login_outcome {
  bool accepted = false;
  std::string authenticated_as; /* the account the login proceeds as */
  std::string external_user;    /* the user's DN */
};

class Ldap_authentication {
 public:
  /* A login by `method` (SIMPLE or AD-FOREST) with `services`, whose
   * objects outlive this one. */
  Ldap_authentication(const Login_services &services, Ldap_auth_method method)
      : services_(services), method_(method) {}
  Ldap_authentication(const Ldap_authentication &) = delete;
  Ldap_authentication &operator=(const Ldap_authentication &) = delete;

  /* The whole login. Takes the request's name and password (the password
   * is wiped before it returns). A login whose failure budget is spent is
   * refused before any directory operation; a wrong password the directory
   * refused, and an accepted login, are recorded in the budget. */
  Login_outcome run(Login_request &request);

 private:
  const Login_services services_;
  const Ldap_auth_method method_;
  /* When the login began: its own connections pass over the servers that
   * have let a time limit pass since then, and kept answers count from
   * it. */
  const std::chrono::steady_clock::time_point began_ =
      std::chrono::steady_clock::now();
};

}  // namespace dirgate

#endif
