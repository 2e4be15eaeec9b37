/* Login_settings: what one login reads of the configuration, taken once
 * when the login begins, and the account's authentication string read for
 * that login.
 *
 * The store's fields are copied under one hold of its read lock, so every
 * step of a login works from the same settings however an assignment
 * interleaves with it; nothing of the login reads the store field by field
 * after that. The value is made once per login and never changed; it lives
 * on the login's thread. The service account's password is kept as a
 * Secret, wiped with the value.
 */
#ifndef DIRGATE_LOGIN_SETTINGS_H
#define DIRGATE_LOGIN_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret.h"

namespace dirgate {

class Ldap_config;
class Logger_server;

/* The prefix of a group_search_attr "{GA}attr", which reads the groups from
 * attribute attr of the user's own entry instead of searching the base. */
inline constexpr std::string_view USER_ENTRY_GROUPS = "{GA}";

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

/* The account the plug-in binds as to search (bind_root_dn and
 * bind_root_pwd); an empty DN: searches run anonymously. `generation` is
 * the store's service_credentials_generation that goes with them. */
struct Service_account {
  std::string dn;
  Secret password;
  std::uint64_t generation = 0;
};

struct Login_settings {
  std::string user_search_attr;
  std::string group_search_attr;
  std::string group_search_filter;
  std::string bind_base_dn;
  std::string server_host;
  Service_account service;
  bool pool_enabled = false; /* max_pool_size is above 0 */
  int cache_ttl = 0;         /* seconds; 0: the kept searches are off */
  /* The account's authentication string (up to a zero byte), whether the
   * host gave one, and the length it gave. */
  std::string auth_string;
  bool given_auth_string = false;
  std::size_t auth_string_length = 0;
  /* The string read for the login: the DN or the user search's filter (a
   * user_search_filter of the DBA's own in place of
   * (user_search_attr=<name>)), and the mapping list. */
  Account_lookup account;
};

/* The settings of a login of `name` with the account's authentication
 * string `auth_string` (none: the host gave none), from `config` under its
 * read lock. */
Login_settings take_login_settings(
    const Ldap_config &config, const std::string &name,
    const std::optional<std::string> &auth_string);

/* Writes the account's lines of a login (11755: its authentication string,
 * when the host gave one; 13342: its mapping list), once per login. */
void log_account(Logger_server &logger, const Login_settings &settings);

/* Whether the groups come from the user's own entry ({GA}attr). */
bool groups_from_user_entry(const Login_settings &settings);

}  // namespace dirgate

#endif
