#include "user_search.h"

#include <string_view>
#include <utility>

#include "connection.h"
#include "connection_loan.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "login_bind.h"
#include "login_cache.h"
#include "login_rejection.h"
#include "login_settings.h"
#include "search.h"

namespace dirgate {

namespace {

/* The attribute the user search brings along for the group search; empty
 * when none. Only groups from the user's own entry whose filter is matched
 * against that entry alone can come with it: every entry matches
 * (objectClass=*), and (attr=*) matches exactly when the entry holds the
 * group attribute. Any other filter is left to the directory. The user
 * search runs anonymously when groups are read as the user, later. */
std::string_view attribute_brought(const Login_settings &settings,
                                   const Connection_loan &loan) {
  if (!groups_from_user_entry(settings) || groups_read_as_user(settings, loan))
    return {};
  std::string_view attribute(settings.group_search_attr);
  attribute.remove_prefix(USER_ENTRY_GROUPS.size());
  if (attribute.empty()) return {};
  std::string_view filter(settings.group_search_filter);
  if (!filter.starts_with("(") || !filter.ends_with("=*)")) return {};
  std::string_view tested = filter.substr(1, filter.size() - 4);
  if (same_text_any_case(tested, "objectClass") ||
      same_text_any_case(tested, attribute))
    return attribute;
  return {};
}

}  // namespace

Status find_user(const Step_context &step, Connection_loan &loan,
                 Kept_answer &kept, const std::string &name, Found_user &user) {
  Logger_server &logger = step.services.logger;
  user.absent = false;
  user.dn = step.settings.account.dn;
  if (!user.dn.empty()) return Status::success();
  if (const Kept_searches *answer = kept.use_on(loan.connection())) {
    user.dn = answer->dn;
    std::string text = "The DN of '" + name + "' is '" + user.dn +
                       "', as a user search within dirgate_cache_ttl found; "
                       "no search is made.";
    logger.log<Log_level::DEBUG>(11252, text.c_str());
    return Status::success();
  }
  Status bound = bind_service(step, loan.connection());
  if (!bound.ok()) return bound;
  Ldap_connection *connection = loan.connection();
  LDAP *ld = connection != nullptr ? connection->handle : nullptr;
  if (ld == nullptr) return Status::failure(Failed_step::USER_SEARCH);
  // The user's entry is searched for its DN, and for the group attribute
  // when the groups come from it.
  std::string brought(attribute_brought(step.settings, loan));
  Message_ptr chain;
  Status searched =
      search_for_login(step, *connection, step.settings.bind_base_dn,
                       step.settings.account.search_filter,
                       brought.empty() ? nullptr : brought.c_str(), false,
                       Failed_step::USER_SEARCH, chain);
  if (!searched.ok()) {
    log_ldap_error(logger, 11804, Log_level::DEBUG, searched.ldap_rc());
    step.rejection.note(Rejection::USER_SEARCH, searched.ldap_rc(), connection);
    return searched;
  }
  int count = ldap_count_entries(ld, chain.get());
  if (count <= 0) {
    user.absent = true;
    return Status::success();
  }
  if (count > 1) {
    // Two entries answer to the login name: taking the first would let any
    // entry of that name elsewhere in the tree open the account.
    logger.log<Log_level::WARNING>(
        11252,
        "LDAP user search matched more than one entry, the "
        "user is not unique.");
    step.rejection.note(Rejection::UNKNOWN_USER, 0, nullptr,
                        "more than one directory entry matches the login name");
    return Status::failure(Failed_step::USER_SEARCH);
  }
  LDAPMessage *entry = ldap_first_entry(ld, chain.get());
  if (entry == nullptr) return Status::success();
  Ldap_text_ptr dn(ldap_get_dn(ld, entry));
  if (dn) user.dn = dn.get();
  if (!brought.empty()) {
    std::vector<std::string> values;
    Values_ptr found(ldap_get_values_len(ld, entry, brought.c_str()));
    int n = found ? ldap_count_values_len(found.get()) : 0;
    for (int i = 0; i < n; ++i) values.push_back(value_text(found.get()[i]));
    user.entry_groups = std::move(values);
  }
  return Status::success();
}

Status search_for_login(const Step_context &step, Ldap_connection &connection,
                        const std::string &base, const std::string &filter,
                        const char *attribute, bool bound_as_user,
                        Failed_step failed_step, Message_ptr &chain) {
  bool all_attributes = attribute == nullptr || *attribute == '\0';
  char *attributes[2] = {
      all_attributes ? nullptr : const_cast<char *>(attribute), nullptr};
  step.services.logger.log<Log_level::INFO>(
      11757, base.c_str(), 2, filter.c_str(), all_attributes ? "" : attribute);
  // No size limit of our own for this search. The handle's default of 5
  // entries would end a search that matches more with "size limit exceeded"
  // and no entries: a duplicate user must be seen as two entries, not as an
  // error, and a user in more groups than that must get all of them, or a
  // mapping list whose group comes sixth would reject a valid login. The
  // handle is bound as the service account (or anonymously), never as a
  // user but for the group search of a login without a service account on
  // its own connection: referrals are followed bound as the service
  // account, or anonymously.
  const Service_account &service = step.settings.service;
  Search_identity bound{!service.dn.empty() && !bound_as_user, service.dn,
                        service.password.view()};
  Status searched =
      search_subtree(step.services.logger, step.services.config,
                     step.services.records, connection, base.c_str(),
                     filter.c_str(), attributes, bound, failed_step, chain);
  // After a failed call nothing is assumed about the handle's bind.
  if (!searched.ok()) connection.forget_bind();
  return searched;
}

bool groups_read_as_user(const Login_settings &settings,
                         const Connection_loan &loan) {
  return settings.service.dn.empty() && loan.holds() && !loan.is_pooled();
}

}  // namespace dirgate
