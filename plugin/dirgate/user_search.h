/* The user's DN of a login: from the account's authentication string, from
 * an answer kept within dirgate_cache_ttl, or from a subtree search under
 * bind_base_dn bound as the service account (or anonymously).
 *
 * The search is for the DN, and also for the group attribute when the
 * groups come from the user's own entry ("{GA}attr") and the group filter
 * is told by the entry alone ("(objectClass=*)" or "(attr=*)"): the group
 * search is then one search less. Exactly one entry must answer: two
 * entries of one name would let any entry of that name elsewhere in the
 * tree open the account.
 */
#ifndef DIRGATE_USER_SEARCH_H
#define DIRGATE_USER_SEARCH_H

#include <optional>
#include <string>
#include <vector>

#include "login_context.h"
#include "status.h"
#include "subtree_search.h"

namespace dirgate {

class Connection_loan;
class Kept_answer;
struct Ldap_connection;
struct Login_settings;

/* What find_user found. */
struct Found_user {
  std::string dn; /* empty: none (see absent) */
  /* The user search found no entry for the name. */
  bool absent = false;
  /* The group attribute's values that the user search brought along. */
  std::optional<std::vector<std::string>> entry_groups;
};

/* Finds the DN of the user `name` on the held connection into `user`. No
 * entry is a success with `user.absent` set. */
Status find_user(const Step_context &step, Connection_loan &loan,
                 Kept_answer &kept, const std::string &name, Found_user &user);

/* One subtree search of a login on `connection`, bound as the service
 * account (or anonymously), or as the user when `bound_as_user` (whose
 * referrals are then followed anonymously); `attribute` null or empty asks
 * for all. The answer is in `chain`; a failure is one of `failed_step`,
 * with the search's code. */
Status search_for_login(const Step_context &step, Ldap_connection &connection,
                        const std::string &base, const std::string &filter,
                        const char *attribute, bool bound_as_user,
                        Failed_step failed_step, Message_ptr &chain);

/* Whether the groups are read bound as the user: no service account, on a
 * connection of the login's own. */
bool groups_read_as_user(const Login_settings &settings,
                         const Connection_loan &loan);

}  // namespace dirgate

#endif
