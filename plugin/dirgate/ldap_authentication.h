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
#include "failure_budget.h"
#include "search_cache.h"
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
   * (null: there is none), `logger` (which every line of the login goes
   * to), `budget` (the local budget of failed logins; null: none) and
   * `cache` (null: none; the kept search answers) belong to the plug-in and
   * outlive the object. */
  Ldap_authentication(const Ldap_config &config, Ldap_connection_pool *pool,
                      Logger_server &logger, Failure_budget *budget = nullptr,
                      Search_cache *cache = nullptr);
  virtual ~Ldap_authentication();
  Ldap_authentication(const Ldap_authentication &) = delete;
  Ldap_authentication &operator=(const Ldap_authentication &) = delete;

  /* The whole login. Takes the request's name and password (the password
   * is wiped with this object). A login whose failure budget is spent is
   * refused before any directory operation; a wrong password the directory
   * refused, and an accepted login, are recorded in the budget. */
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
  /* What every attempt starts from (acquire_connection's first step): the
   * account read from its authentication string, and nothing found yet. */
  void begin_attempt();
  /* The held connection bound as the service account (or anonymously when
   * there is none), binding only when it is not so already. */
  Ldap_auth_result bind_service();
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

  /* Counts a login the budget refused and writes its line when it is the
   * first refusal of that name and class since the class was spent. */
  Login_outcome refuse_throttled(const Failure_budget::Refusal &refusal,
                                 const std::string &client_host);

  /* The held connection's handle, or null. */
  LDAP *handle() const;
  /* Records why the login fails, as the step that failed saw it: `what`
   * happened, and the LDAP code `rc` (0: none) on `connection`'s server.
   * The last failure of the last attempt is the one reported. */
  void note_rejection(Rejection cause, int rc,
                      const Ldap_connection *connection,
                      const std::string &what = {});
  /* The setting to look at for the failure recorded so far, as the end of
   * the rejection line ("; check dirgate_bind_base_dn: ..."); empty when
   * no setting is the likely cause. */
  std::string setting_hint() const;
  /* Marks the held connection's server down after a connection-level
   * failure `ldap_rc` of a call on it, and says so in the log. */
  void note_server_failure(int ldap_rc);

 private:
  /* Simple bind of `connection` as `identity`; with require_password an
   * empty DN or password is refused before any traffic. A bind as the
   * service account that the connection already holds is skipped. */
  Ldap_auth_result bind(Ldap_connection *connection,
                        Ldap_user_identity &identity, bool require_password);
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

  /* The kept search answers (search_cache.h). take_kept_searches looks the
   * login up; the use_ functions put a kept answer in place of the user
   * search and of the group search when it was found on the held
   * connection's server (true when they did); refuse_kept_unknown_user
   * refuses a name kept as having no entry; forget_kept_after_refusal ends
   * the entry whose DN the directory refused (invalid credentials, no such
   * object: the entry may have moved); keep_searches keeps what this
   * login's searches found and counts the login as a hit or a miss. */
  void take_kept_searches();
  bool kept_applies();
  bool use_kept_user();
  bool use_kept_groups();
  Ldap_auth_result refuse_kept_unknown_user();
  void forget_kept_after_refusal(const Ldap_auth_result &bind);
  void keep_searches(bool password_proved);

 protected:
  const Ldap_config &config;
  /* When the login began: its own connections pass over the servers that
   * have let a time limit pass since then. */
  const std::chrono::steady_clock::time_point began =
      std::chrono::steady_clock::now();
  Ldap_connection_pool *pool;
  Logger_server &logger;
  Failure_budget *budget;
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
  /* Whether the mapping ran over the groups read (entries were found). */
  bool groups_mapped = false;
  /* The last user search found no entry (for AD-FOREST: every server
   * asked found none). */
  bool user_absent = false;
  /* The cache, its generation before the snapshot, the snapshot's time in
   * seconds (0: off), this login's key and kept answer (null: none, or
   * not for the server at hand), and whether the answer was used. */
  Search_cache *cache = nullptr;
  std::uint64_t cache_generation = 0;
  int cache_ttl = 0;
  std::string cache_key;
  std::shared_ptr<const Kept_searches> kept;
  bool used_kept = false;
  /* The held connection is bound as the user, whose bind succeeded, for
   * the group search that follows (groups_read_as_user). */
  bool bound_as_user = false;
  /* Why the login fails so far, and what to say about it (": what; LDAP
   * error: text (server: diagnostic)"). */
  Rejection rejection = Rejection::OTHER;
  std::string rejection_detail;
  int rejection_rc = 0; /* the LDAP code that came with it (0: none) */
  /* Whether this object's work counts in the plug-in's statistics: false
   * for a check of the settings, which is no login. */
  bool counts_logins = true;
  /* The directory answered the user's bind with invalid credentials: a
   * failure for the budget. */
  bool password_refused = false;
  /* The account's lines (11755, 13342) are written once per login, however
   * many connections it tries. */
  bool account_logged = false;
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
