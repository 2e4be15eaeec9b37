/* The user's groups and the account a login proceeds as.
 *
 * The groups are read from an answer kept within dirgate_cache_ttl, from
 * the group attribute the user search brought along, from the user's own
 * entry ("{GA}attr"), or by a subtree search under bind_base_dn with
 * group_search_filter, whose {UA}, {UN} and {UD} stand for the login. The
 * search runs bound as the service account (or anonymously), or bound as
 * the user on a connection of the login's own without a service account.
 * The account is then chosen by the mapping list (group_mapping.h).
 */
#ifndef DIRGATE_LOGIN_GROUPS_H
#define DIRGATE_LOGIN_GROUPS_H

#include <set>
#include <string>

#include "login_context.h"
#include "status.h"

namespace dirgate {

class Connection_loan;
class Kept_answer;
struct Found_user;

/* What read_groups found. */
struct Groups_found {
  std::set<std::string> names;
  /* The groups were read from entries found, so that the mapping applies
   * (an empty set then still goes through it); false: the login proceeds
   * as its account. */
  bool mapped = false;
  bool kept = false; /* they come from a kept answer */
};

/* Reads the groups of the user `name` found as `user` on the held
 * connection into `groups`; `bound_as_user`: the connection is bound as the
 * user, whose bind has succeeded. */
Status read_groups(const Step_context &step, Connection_loan &loan,
                   Kept_answer &kept, const std::string &name,
                   const Found_user &user, bool bound_as_user,
                   Groups_found &groups);

/* The account the mapping list of the login's authentication string
 * chooses from `groups` into `account`; empty when the login proceeds as
 * its own (no group was read). Fails when the list names none of them. */
Status map_account(const Step_context &step, const Groups_found &groups,
                   std::string &account);

}  // namespace dirgate

#endif
