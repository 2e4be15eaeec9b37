/* The per-login object: one login's identities, its snapshot of the
 * configuration, the connection it holds, and the steps of the login: the
 * password, the connection, the user search, the binds, the group search
 * and the mapping.
 *
 * Created for one connection attempt and destroyed when it ends; lives on
 * that login's thread and is never shared. What it needs from the process
 * (the configuration store, the pool) its creator hands it; the store and
 * the pool outlive the object. The connection it holds is a
 * Connection_loan, given back or closed on every path; authenticate_and_map
 * releases it before it returns. The destructor wipes both passwords.
 *
 * Methods: Ldap_authentication_simple (SIMPLE) binds over a pooled or
 * private connection; Ldap_authentication_ad (AD-FOREST) always binds over
 * private connections, one server of its list after another.
 *
 * A connection remembers when it is bound as the service account; a
 * service bind it already holds (same DN, same generation of the service
 * credentials) is skipped. The user's bind is never skipped: a login is
 * proved only by the directory accepting the user's DN with the password
 * given now.
 */
#ifndef DIRGATE_LDAP_AUTHENTICATION_H
#define DIRGATE_LDAP_AUTHENTICATION_H

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// config.h comes before the LDAP headers, whose macros reuse its method names.
#include "config.h"
#include "connection.h"
#include "connection_loan.h"
#include "host/auth.h"
#include "secret.h"

class Ldap_connection_pool;
class Logger_server;

/* The outcome of one step of a login: `ldap_rc` is the LDAP result code of
 * the call that failed (0 when the failure was not an LDAP call's). */
struct Ldap_auth_result {
  int ldap_rc = 0;
  bool failed = false;
};

inline constexpr Ldap_auth_result auth_success{0, false};
inline constexpr Ldap_auth_result auth_failure{0, true};

/* One person as far as this plug-in knows them. */
struct Ldap_user_identity {
  char name[1024] = {};      /* login name, cut at 1023 bytes */
  Secret password;           /* clear password, whole; wiped by its owner */
  std::string dn;            /* empty until found */
  std::string search_filter; /* finds the user's entry */
  std::string group_mapping; /* mapping list; empty when none */
  char auth_string[1024] = {};
};

class Ldap_authentication {
 public:
  /* Takes a snapshot of `config` under its read lock. The channel and the
   * record belong to the host, `config`, `pool` (null: there is none) and
   * `logger` (which every line of the login goes to) to the plug-in; all of
   * them outlive the object. */
  Ldap_authentication(plugin_vio *vio, auth_info *info,
                      const Ldap_config &config, Ldap_connection_pool *pool,
                      Logger_server &logger);
  virtual ~Ldap_authentication();
  Ldap_authentication(const Ldap_authentication &) = delete;
  Ldap_authentication &operator=(const Ldap_authentication &) = delete;

  /* Proves the password: finds the user's DN and binds as it. */
  virtual Ldap_auth_result authenticate() = 0;

  /* Reads the clear password packet: the password's bytes and one zero
   * byte that ends it (a packet without that zero is all password). -1 when
   * a password was read into `password`, whole; 0 when the channel failed or
   * the packet held bytes after the zero that ends the password (a
   * malformed packet, logged). */
  int read_password(Secret &password);
  /* Copies the name (cut at 1023 bytes) into `user`, takes the password as
   * it is, and wipes the caller's name. */
  void set_user_credentials(std::string &name, Secret &&password);
  /* The whole login after the password: -1 accept, 0 reject. */
  int authenticate_and_map();

  /* Simple bind of the current connection as `identity`; with
   * require_password an empty DN or password is refused before any traffic.
   * A bind as the service account that the connection already holds is
   * skipped. Returns the result; ldap_rc is the bind's code when the server
   * refused. */
  Ldap_auth_result bind(Ldap_user_identity &identity, bool require_password);
  /* Later acquire_connection calls open private connections to `host`
   * (with the other connection settings from the store). */
  void set_private_server(const char *host);

  /* Parses the account's authentication string and gets a connection, from
   * the pool or of the login's own. Returns true on failure. */
  bool acquire_connection();
  /* Gives back or closes the held connection. Returns true when none was
   * held. */
  bool release_connection();

  /* Search steps. */
  void parse_auth_string();
  Ldap_auth_result search_user();
  Ldap_auth_result search(const std::string &filter, const char *attribute,
                          std::string &value);
  bool get_group_search_params(std::string &base_dn, std::string &filter,
                               bool &from_user_entry, std::string &attribute);
  void search_groups(Ldap_auth_result &result, std::string &mapped_account);

  /* For tests and the login flow. */
  const Ldap_user_identity &get_user() const { return user; }
  const std::set<std::string> &get_groups() const { return groups; }
  bool holds_connection() const { return loan.holds(); }

 protected:
  /* The held connection's handle, or null. */
  LDAP *handle() const;
  /* Opens a connection of the login's own into the loan: to the private
   * server when one is set, otherwise as the store says. Held even when
   * opening failed. Returns true on failure. */
  bool open_own_connection();
  /* Marks the held connection's server down after a connection-level
   * failure `ldap_rc` of a call on it, and says so in the log. */
  void note_server_failure(int ldap_rc);
  /* The number of configured servers (at least 1), and whether one of them
   * is not marked down; both from the store's current server_host. */
  std::size_t server_count() const;
  bool any_server_up() const;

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
  char group_search_attr[1024] = {};
  char user_search_attr[1024] = {};
  char group_search_filter[2048] = {};
  char bind_base_dn[1024] = {};
  plugin_vio *vio;
  auth_info *info;
  char server_host[1024] = {};
  std::string private_host; /* set_private_server's host */
  bool private_server = false;
  bool pool_enabled = false;
  std::set<std::string> groups;
};

class Ldap_authentication_simple : public Ldap_authentication {
 public:
  using Ldap_authentication::Ldap_authentication;
  Ldap_auth_result authenticate() override;
};

class Ldap_authentication_ad : public Ldap_authentication_simple {
 public:
  using Ldap_authentication_simple::Ldap_authentication_simple;
  ~Ldap_authentication_ad() override = default;
  Ldap_auth_result authenticate() override;
  /* Fills `servers` from the server_host snapshot: each blank-separated host
   * (with its optional ":port") is one entry. */
  Ldap_auth_result collect_servers();
  const std::vector<std::string> &get_servers() const { return servers; }

 private:
  std::vector<std::string> servers;
};

#endif
