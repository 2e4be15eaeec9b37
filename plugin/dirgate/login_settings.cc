/*
 * Gives a login its own copy of the configuration, so that later steps need no store lock.
 * take_login_settings copies the fields under the lock, releases it, and has parse_auth_string
 * split the account's string into DN, filter and mapping list. A configured search filter then
 * replaces the built one. The remaining functions only read the finished value.
 */
#include "login_settings.h"

#include <cstring>

#include "config.h"
#include "log_server.h"
#include "search.h"

namespace dirgate {

namespace {

std::string filter_escaped(std::string value) {
  escape_filter_value(value);
  return value;
}

}  // namespace

Account_lookup parse_auth_string(std::string_view name,
                                 std::string_view auth_string,
                                 std::string_view user_search_attr) {
  Account_lookup lookup;
  // Kept unescaped, because the filter and the RDN below each escape their own copy by different
  // rules.
  std::string n = name_before_at(std::string(name).c_str());
  std::string attribute(user_search_attr);
  lookup.search_filter = attribute + "=" + filter_escaped(n);
  std::string s(auth_string);
  std::string::size_type hash = s.find('#');
  // The first # splits, so later ones stay in the list. For ann with attribute uid,
  // "+ou=eng,dc=x#a=b" gives mapping "a=b" and DN "uid=ann,ou=eng,dc=x".
  if (hash != std::string::npos) {
    if (hash + 1 < s.size()) lookup.group_mapping = s.substr(hash + 1);
    s.resize(hash);
  }
  if (!s.empty() && s[0] == '+') {
    s.erase(0, 1);
    std::string rdn_value = n;
    escape_rdn_value(rdn_value);
    lookup.dn = attribute + "=" + rdn_value;
    // A lone "+" leaves no suffix, so the DN is the RDN alone without a trailing comma.
    if (!s.empty()) lookup.dn += "," + s;
  } else {
    lookup.dn = s;
  }
  return lookup;
}

Login_settings take_login_settings(
    const Ldap_config &config, const std::string &name,
    const std::optional<std::string> &auth_string) {
  Login_settings settings;
  std::string user_search_filter; /* empty: (user_search_attr=<name>) */
  {
    // The guard's block ends before the parsing, which needs only the copies.
    Config_read_guard read(config);
    settings.user_search_attr = config.user_search_attr;
    settings.group_search_attr = config.group_search_attr;
    settings.group_search_filter = config.group_search_filter;
    user_search_filter = config.user_search_filter;
    settings.bind_base_dn = config.bind_base_dn;
    settings.server_host = config.server_host;
    settings.service.dn = config.bind_root_dn;
    settings.service.password.assign(config.bind_root_pwd,
                                     std::strlen(config.bind_root_pwd));
    settings.service.generation = config.service_credentials_generation;
    settings.pool_enabled = config.max_pool_size != 0;
    settings.cache_ttl = config.cache_ttl;
  }
  if (auth_string) {
    // The text up to a zero byte is the account's string; the length logged
    // is the one the host gave.
    settings.given_auth_string = true;
    settings.auth_string_length = auth_string->size();
    // Without a zero byte, find returns npos and substr keeps the whole string.
    settings.auth_string = auth_string->substr(0, auth_string->find('\0'));
  }
  settings.account =
      parse_auth_string(name, settings.auth_string, settings.user_search_attr);
  // A filter of the DBA's own finds the user instead of
  // (user_search_attr=<name>); {UD} has no DN to stand for yet.
  if (!user_search_filter.empty())
    settings.account.search_filter =
        fill_filter(user_search_filter, filter_values(name, ""));
  return settings;
}

bool groups_from_user_entry(const Login_settings &settings) {
  // The match is case-sensitive, and an empty attribute gives false.
  return std::string_view(settings.group_search_attr)
      .starts_with(USER_ENTRY_GROUPS);
}

void log_account(Logger_server &logger, const Login_settings &settings) {
  // Tests the flag, not the text, so an empty string from the host is still logged.
  if (settings.given_auth_string)
    logger.log<Log_level::INFO>(11755, settings.auth_string.c_str(),
                                static_cast<int>(settings.auth_string_length));
  logger.log<Log_level::INFO>(13342, settings.account.group_mapping.c_str());
}

}  // namespace dirgate
