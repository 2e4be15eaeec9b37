/* The login core: one login's request, its snapshot of the configuration,
 * the connection it holds, and the steps of the login: the connection, the
 * user search, the password's bind, the group search and the mapping.
 *
 * The plug-in's edge turns the host's handles into a Login_request (the
 * name, the password's bytes, the client's host and the account's
 * authentication string) and copies the Login_outcome back; nothing here
 * knows the host. An object is made for one login and destroyed when it
 * ends; it lives on that login's thread and is never shared. What it needs
 * from the process (the configuration store, the pool, the logger) its
 * creator hands it; they outlive the object. The connection it holds is a
 * Connection_loan, given back or closed on every path; run() releases it
 * before it returns. The passwords it holds are wiped with it.
 *
 * Methods: Ldap_authentication_simple (SIMPLE) works over a pooled
 * connection, or over one of its own when there is no pool or the pool is
 * not ready; Ldap_authentication_ad (AD-FOREST) always uses connections of
 * its own, one server of its list after another.
 *
 * The directory's operations of one login:
 *   pooled: user search, user bind, group search. The pooled connection's
 *     handle stays bound as the service account for every search (its
 *     service bind is made once, when the connection is opened, and again
 *     only after a call on it failed or the service credentials changed);
 *     the password is checked by a bind on the connection's second handle
 *     (Ldap_connection::password_checker), which never searches. The group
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
 * A login is proved only by the directory accepting the user's DN with the
 * password given now: the user's bind is never skipped.
 */
#ifndef DIRGATE_LDAP_AUTHENTICATION_H
#define DIRGATE_LDAP_AUTHENTICATION_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// config.h comes before the LDAP headers, whose macros reuse its method names.
#include "config.h"
#include "connection.h"
#include "connection_loan.h"
#include "secret.h"
#include "statistics.h"
#include "subtree_search.h"

class Ldap_connection_pool;
class Logger_server;

/* One login as the host asked for it. */
struct Login_request {
  std::string name;        /* the login name */
  Secret password;         /* the clear password, whole */
  std::string client_host; /* the client's host name or address; may be empty */
  /* The account's authentication string; none when the host gave none. */
  std::optional<std::string> auth_string;
};

/* What came of it. */
struct Login_outcome {
  bool accepted = false;
  std::string authenticated_as; /* the account the login proceeds as */
  std::string external_user;    /* the user's DN */
};

/* The outcome of one step of a login: `ldap_rc` is the LDAP result code of
 * the call that failed (0 when the failure was not an LDAP call's). */
struct Ldap_auth_result {
  int ldap_rc = 0;
  bool failed = false;
};

inline constexpr Ldap_auth_result auth_success{0, false};
inline constexpr Ldap_auth_result auth_failure{0, true};

/* What an account's authentication string says about finding its user. */
struct Account_lookup {
  std::string dn;            /* the DN it names; empty: the user is searched */
  std::string search_filter; /* user_search_attr=<login name up to an @> */
  std::string group_mapping; /* the mapping list; empty when none */
};
/* Reads `auth_string` for the login `name` (see the plug-in's manual): ""
 * searches, "dn" names the DN, "+suffix" makes it user_search_attr=<name>
 * below suffix, and "#list" after any of them is the mapping list. The name
 * reaches the filter and the RDN escaped. */
Account_lookup parse_auth_string(std::string_view name,
                                 std::string_view auth_string,
                                 std::string_view user_search_attr);

/* Counts a rejected login under `cause` and writes its one error line
 * (15134): the login name, the client's host and `why` (the cause and what
 * the directory said; never the password). */
void log_rejected_login(Logger_server &logger, const std::string &name,
                        const std::string &client_host, Rejection cause,
                        const std::string &why);

/* One person as far as this plug-in knows them. */
struct Ldap_user_identity {
  std::string name; /* login name */
  Secret password;  /* clear password, whole */
  std::string dn;   /* empty until found */
};

class Ldap_authentication {
 public:
  /* Takes a snapshot of `config` under its read lock. `config`, `pool`
   * (null: there is none) and `logger` (which every line of the login goes
   * to) belong to the plug-in and outlive the object. */
  Ldap_authentication(const Ldap_config &config, Ldap_connection_pool *pool,
                      Logger_server &logger);
  virtual ~Ldap_authentication();
  Ldap_authentication(const Ldap_authentication &) = delete;
  Ldap_authentication &operator=(const Ldap_authentication &) = delete;

  /* The whole login. Takes the request's name and password (the password
   * is wiped with this object). */
  Login_outcome run(Login_request &request);

 protected:
  /* Finds the user's DN and proves the password on a connection; with a
   * connection of the login's own the groups are read too, before the bind
   * (see above). Retried by run() on another server after a connection-level
   * failure. */
  virtual Ldap_auth_result authenticate() = 0;

  /* Gets a connection, from the pool or of the login's own. Returns true on
   * failure. */
  bool acquire_connection();
  /* Gives back or closes the held connection. Returns true when none was
   * held. */
  bool release_connection();
  /* Later acquire_connection calls open connections of the login's own to
   * `host` (with the other connection settings from the store). */
  void set_private_server(const char *host);

  /* The steps on the held connection. */
  Ldap_auth_result search_user();
  /* Binds as the user on the connection that checks passwords: the pooled
   * connection's second handle, or the login's own connection itself. */
  Ldap_auth_result bind_user();
  /* Reads the groups and chooses the account (into mapped_account); the
   * outcome stays in groups_result. */
  void read_groups();
  /* authenticate's work after the user search on a connection of the
   * login's own: the groups, then the user's bind; without a service
   * account the bind, then the groups read bound as the user. */
  Ldap_auth_result read_groups_then_bind();
  /* Whether the groups are read bound as the user: no service account, on
   * a connection of the login's own. */
  bool groups_read_as_user() const;

  /* The held connection's handle, or null. */
  LDAP *handle() const;
  /* Records why the login fails, as the step that failed saw it: `what`
   * happened, and the LDAP code `rc` (0: none) on `connection`'s server.
   * The last failure of the last attempt is the one reported. */
  void note_rejection(Rejection cause, int rc,
                      const Ldap_connection *connection,
                      const std::string &what = {});
  /* Marks the held connection's server down after a connection-level
   * failure `ldap_rc` of a call on it, and says so in the log. */
  void note_server_failure(int ldap_rc);

 private:
  /* Simple bind of `connection` as `identity`; with require_password an
   * empty DN or password is refused before any traffic. A bind as the
   * service account that the connection already holds is skipped. */
  Ldap_auth_result bind(Ldap_connection *connection,
                        Ldap_user_identity &identity, bool require_password);
  /* The held connection bound as the service account (or anonymously when
   * there is none), binding only when it is not so already. */
  Ldap_auth_result bind_service();
  /* The pooled connection's password checker, opened to the same server on
   * first use; null (after logging why) when it cannot be opened, with the
   * open's code in *rc. */
  Ldap_connection *password_checker(int *rc);
  /* One subtree search on the held connection, bound as the service
   * account (or anonymously). */
  int search_subtree_as_service(const std::string &base,
                                const std::string &filter,
                                const char *attribute, Message_ptr &chain);
  /* Whether the groups come from the user's own entry ({GA}), and whether
   * the group filter then matches that entry exactly when (objectClass=*)
   * or when it holds the group attribute (attr=*): only then can the user
   * search bring the groups along. */
  bool groups_from_user_entry() const;
  bool user_search_brings_groups() const;
  /* The groups of a {GA} entry from the values of its group attribute. */
  void take_entry_groups(const std::vector<std::string> &values);
  bool get_group_search_params(std::string &base_dn, std::string &filter,
                               bool &from_user_entry, std::string &attribute);
  /* The group search and the mapping: the outcome into `result`, the
   * account chosen into mapped_account (empty: the login's own). */
  void search_groups(Ldap_auth_result &result);
  /* Opens a connection of the login's own into the loan: to the private
   * server when one is set, otherwise as the store says. Held even when
   * opening failed. Returns true on failure. */
  bool open_own_connection();
  /* The number of configured servers (at least 1), and whether one of them
   * is not marked down; both from the store's current server_host. */
  std::size_t server_count() const;
  bool any_server_up() const;

 protected:
  const Ldap_config &config;
  /* When the login began: its own connections pass over the servers that
   * have let a time limit pass since then. */
  const std::chrono::steady_clock::time_point began =
      std::chrono::steady_clock::now();
  Ldap_connection_pool *pool;
  Logger_server &logger;
  Connection_loan loan;
  Ldap_user_identity user;
  Ldap_user_identity root;
  /* The store's service_credentials_generation that goes with root. */
  std::uint64_t root_generation = 0;
  /* The account's authentication string (up to a zero byte), whether the
   * host gave one, and the length it gave. */
  std::string auth_string;
  bool given_auth_string = false;
  std::size_t auth_string_length = 0;
  Account_lookup account;
  std::string group_search_attr;
  std::string user_search_attr;
  std::string group_search_filter;
  std::string user_search_filter; /* empty: (user_search_attr=<name>) */
  std::string bind_base_dn;
  std::string server_host;
  std::string private_host; /* set_private_server's host */
  bool private_server = false;
  bool pool_enabled = false;
  std::set<std::string> groups;
  /* The group attribute's values that the user search brought along. */
  std::optional<std::vector<std::string>> entry_group_values;
  /* Set once the groups have been read: their outcome and the account. */
  std::optional<Ldap_auth_result> groups_result;
  std::string mapped_account;
  /* The held connection is bound as the user, whose bind succeeded, for
   * the group search that follows (groups_read_as_user). */
  bool bound_as_user = false;
  /* Why the login fails so far, and what to say about it (": what; LDAP
   * error: text (server: diagnostic)"). */
  Rejection rejection = Rejection::OTHER;
  std::string rejection_detail;
};

class Ldap_authentication_simple : public Ldap_authentication {
 public:
  using Ldap_authentication::Ldap_authentication;

 protected:
  Ldap_auth_result authenticate() override;
};

class Ldap_authentication_ad : public Ldap_authentication_simple {
 public:
  using Ldap_authentication_simple::Ldap_authentication_simple;
  ~Ldap_authentication_ad() override = default;

 protected:
  Ldap_auth_result authenticate() override;
};

#endif
