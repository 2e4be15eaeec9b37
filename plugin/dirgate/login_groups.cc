#include "login_groups.h"

#include <string_view>
#include <vector>

#include "connection.h"
#include "connection_loan.h"
#include "group_mapping.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "login_bind.h"
#include "login_cache.h"
#include "login_rejection.h"
#include "login_settings.h"
#include "search.h"
#include "user_search.h"

namespace dirgate {

namespace {

/* A global catalog (ports 3268 and 3269) answers for the whole forest from
 * the root of the directory, so an empty base is a base there. */
bool answers_for_whole_forest(const Ldap_connection *connection) {
  if (connection == nullptr) return false;
  std::string_view url(connection->url);
  return url.ends_with(":3268") || url.ends_with(":3269");
}

/* The groups of a {GA} entry from the values of its group attribute. */
void take_entry_groups(Logger_server &logger,
                       const std::vector<std::string> &values,
                       Groups_found &groups) {
  for (const std::string &text : values) {
    std::string name;
    // An empty name ("cn=,...") is no group, as an empty value is none in
    // the search under the base.
    if (group_from_dn(text.c_str(), name).ok() && !name.empty()) {
      groups.names.insert(name);
      logger.log<Log_level::INFO>(11763, name.c_str());
    } else {
      logger.log<Log_level::INFO>(13337);
    }
  }
}

/* The groups of every entry the search under the base found: the first
 * value of each entry's first attribute. */
Status take_found_groups(Logger_server &logger, LDAP *ld, LDAPMessage *chain,
                         Groups_found &groups) {
  logger.log<Log_level::DEBUG>(13338);
  for (LDAPMessage *entry = ldap_first_entry(ld, chain); entry != nullptr;
       entry = ldap_next_entry(ld, entry)) {
    First_attribute first = first_attribute(ld, entry);
    if (!first.name) {
      logger.log<Log_level::WARNING>(13335);
      return Status::failure(Failed_step::GROUP_SEARCH);
    }
    Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
    std::string name;
    if (values && ldap_count_values_len(values.get()) > 0)
      name = value_text(values.get()[0]);
    if (!name.empty()) {
      groups.names.insert(name);
      logger.log<Log_level::INFO>(11763, name.c_str());
    } else {
      logger.log<Log_level::INFO>(13336);
    }
  }
  groups.mapped = true;
  return Status::success();
}

/* The groups of the user's own entry, which the search of that entry
 * found (`count` entries). */
Status take_own_entry_groups(Logger_server &logger, LDAP *ld,
                             LDAPMessage *chain, int count,
                             Groups_found &groups) {
  logger.log<Log_level::DEBUG>(13333);
  if (count >= 2) {
    logger.log<Log_level::WARNING>(13334);
    return Status::failure(Failed_step::GROUP_SEARCH);
  }
  LDAPMessage *entry = ldap_first_entry(ld, chain);
  First_attribute first;
  if (entry != nullptr) first = first_attribute(ld, entry);
  if (!first.name) {
    logger.log<Log_level::WARNING>(13335);
    return Status::failure(Failed_step::GROUP_SEARCH);
  }
  Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
  int n = values ? ldap_count_values_len(values.get()) : 0;
  if (n <= 0) {
    logger.log<Log_level::INFO>(13336);
    return Status::success();
  }
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(value_text(values.get()[i]));
  take_entry_groups(logger, texts, groups);
  groups.mapped = true;
  return Status::success();
}

/* The groups as the directory gives them now. */
Status search_groups(const Step_context &step, Connection_loan &loan,
                     const std::string &name, const Found_user &user,
                     bool bound_as_user, Groups_found &groups) {
  Logger_server &logger = step.services.logger;
  const Login_settings &settings = step.settings;
  bool from_user_entry = groups_from_user_entry(settings);
  if (settings.group_search_attr.empty()) {
    logger.log<Log_level::INFO>(11742);
    return Status::success();
  }
  if (settings.bind_base_dn.empty() && !from_user_entry &&
      !answers_for_whole_forest(loan.connection())) {
    // An empty base names the root of the directory, which only a global
    // catalog answers searches under; any other server answers "No such
    // object", which would refuse a password the directory has just
    // accepted.
    logger.log<Log_level::DEBUG>(
        11252,
        "dirgate_bind_base_dn is empty: no group search "
        "is made, and the login proceeds as its account.");
    return Status::success();
  }
  if (user.entry_groups) {
    // The user search brought the group attribute along: the entry it
    // found is the one the group filter is matched against.
    logger.log<Log_level::DEBUG>(11758);
    logger.log<Log_level::DEBUG>(13333);
    if (!user.entry_groups->empty()) {
      take_entry_groups(logger, *user.entry_groups, groups);
      groups.mapped = true;
    } else if (same_text_any_case(settings.group_search_filter,
                                  "(objectClass=*)")) {
      // The entry matches and holds no group attribute.
      logger.log<Log_level::WARNING>(13335);
      return Status::failure(Failed_step::GROUP_SEARCH);
    } else {
      // (attr=*) does not match an entry without attr: no group found.
      logger.log<Log_level::INFO>(11760, name.c_str());
    }
    return Status::success();
  }
  Ldap_connection *connection = loan.connection();
  LDAP *ld = connection != nullptr ? connection->handle : nullptr;
  if (ld == nullptr) return Status::failure(Failed_step::GROUP_SEARCH);
  std::string base_dn;
  std::string attribute = settings.group_search_attr;
  if (from_user_entry) {
    logger.log<Log_level::DEBUG>(11758);
    base_dn = user.dn;
    attribute.erase(0, USER_ENTRY_GROUPS.size());
  } else {
    logger.log<Log_level::DEBUG>(13332);
    base_dn = settings.bind_base_dn;
  }
  const std::string &service_dn = settings.service.dn;
  if (bound_as_user) {
    std::string text =
        "No service account is set: the group search runs "
        "bound as the user '" +
        user.dn + "' on the login's own connection.";
    logger.log<Log_level::INFO>(11252, text.c_str());
  } else {
    if (!service_dn.empty())
      logger.log<Log_level::INFO>(13237, service_dn.c_str());
    // The bind's own code is not the group search's.
    if (!bind_service(step, connection).ok())
      return Status::failure(Failed_step::GROUP_SEARCH);
  }
  std::string filter =
      fill_filter(settings.group_search_filter, filter_values(name, user.dn));
  Message_ptr chain;
  Status searched =
      search_for_login(step, *connection, base_dn, filter, attribute.c_str(),
                       bound_as_user, Failed_step::GROUP_SEARCH, chain);
  if (!searched.ok()) return searched;
  int count = ldap_count_entries(ld, chain.get());
  if (count <= 0) {
    logger.log<Log_level::INFO>(11760, name.c_str());
    return Status::success();
  }
  if (!from_user_entry)
    return take_found_groups(logger, ld, chain.get(), groups);
  return take_own_entry_groups(logger, ld, chain.get(), count, groups);
}

}  // namespace

Status read_groups(const Step_context &step, Connection_loan &loan,
                   Kept_answer &kept, const std::string &name,
                   const Found_user &user, bool bound_as_user,
                   Groups_found &groups) {
  groups = Groups_found{};
  if (const Kept_searches *answer = kept.use_on(loan.connection())) {
    groups.names = answer->groups;
    groups.mapped = answer->groups_found;
    groups.kept = true;
    step.services.logger.log<Log_level::DEBUG>(
        11252,
        "The groups come from a group search within dirgate_cache_ttl; no "
        "search is made.");
    if (groups.mapped)
      for (const std::string &group : groups.names)
        step.services.logger.log<Log_level::INFO>(11763, group.c_str());
    return Status::success();
  }
  Status read = search_groups(step, loan, name, user, bound_as_user, groups);
  if (!read.ok()) {
    log_ldap_error(step.services.logger, 11799, Log_level::DEBUG,
                   read.ldap_rc());
    step.rejection.note(Rejection::GROUP_SEARCH, read.ldap_rc(),
                        loan.connection());
  }
  return read;
}

Status map_account(const Step_context &step, const Groups_found &groups,
                   std::string &account) {
  account.clear();
  if (!groups.mapped) return Status::success();
  Logger_server &logger = step.services.logger;
  if (map_groups(logger, step.settings.account.group_mapping, groups.names,
                 account)
          .ok())
    return Status::success();
  account.clear();
  // The groups were read in full: only the mapping failed.
  if (!groups.kept) log_ldap_error(logger, 11799, Log_level::DEBUG, 0);
  std::string found;
  for (const std::string &group : groups.names)
    found += (found.empty() ? "" : ", ") + group;
  step.rejection.note(Rejection::NO_LISTED_GROUP, 0, nullptr,
                      "the user's groups are " + found);
  return Status::failure(Failed_step::MAPPING);
}

}  // namespace dirgate
