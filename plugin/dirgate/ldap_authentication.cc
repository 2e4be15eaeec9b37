#include "ldap_authentication.h"

#include <string.h>

#include <cstring>
#include <new>
#include <string_view>

#include "fixed_text.h"
#include "group_mapping.h"
#include "ldap_result.h"
#include "log_server.h"
#include "pool.h"
#include "search.h"
#include "subtree_search.h"

namespace {

/* Overwrites a buffer in a way the compiler may not drop. */
void wipe(void *data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::string &text) {
  wipe(text.data(), text.size());
  text.clear();
}

/* The prefix of a group_search_attr "{GA}attr", which reads the groups from
 * attribute attr of the user's own entry instead of searching the base. */
constexpr std::string_view USER_ENTRY_GROUPS = "{GA}";

/* A global catalog (ports 3268 and 3269) answers for the whole forest from
 * the root of the directory, so an empty base is a base there. */
bool answers_for_whole_forest(const Ldap_connection *connection) {
  if (connection == nullptr) return false;
  std::string_view url(connection->url);
  return url.ends_with(":3268") || url.ends_with(":3269");
}

std::string filter_escaped(std::string value) {
  escape_filter_value(value);
  return value;
}

}  // namespace

Ldap_authentication::Ldap_authentication(plugin_vio *vio_in, auth_info *info_in,
                                         const Ldap_config &config_in,
                                         Ldap_connection_pool *pool_in,
                                         Logger_server &logger_in)
    : config(config_in),
      pool(pool_in),
      logger(logger_in),
      vio(vio_in),
      info(info_in) {
  Config_read_guard read(config);
  copy_text(user_search_attr, config.user_search_attr);
  copy_text(group_search_attr, config.group_search_attr);
  copy_text(group_search_filter, config.group_search_filter);
  copy_text(bind_base_dn, config.bind_base_dn);
  copy_text(server_host, config.server_host);
  root.dn = config.bind_root_dn;
  root.password.assign(config.bind_root_pwd, std::strlen(config.bind_root_pwd));
  root_generation = config.service_credentials_generation;
  pool_enabled = config.max_pool_size != 0;
}

// The loan gives back or closes a connection still held when the login flow
// stopped early.
Ldap_authentication::~Ldap_authentication() = default;

LDAP *Ldap_authentication::handle() const {
  Ldap_connection *connection = loan.connection();
  return connection != nullptr ? connection->handle : nullptr;
}

void Ldap_authentication::set_user_credentials(std::string &name,
                                               Secret &&password) {
  copy_text(user.name, name.c_str());
  user.password = std::move(password);
  logger.log<Log_level::INFO>(11754, static_cast<const char *>(user.name));
  wipe(name);
}

int Ldap_authentication::read_password(Secret &password) {
  unsigned char *packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < 0) return 0;
  info->password_used = 1;
  const char *bytes = reinterpret_cast<const char *>(packet);
  std::size_t size = packet != nullptr ? static_cast<std::size_t>(length) : 0;
  // The client sends the password and one zero byte that ends it. Anything
  // after that zero is no part of the password: binding with the bytes
  // before it would prove a password other than the one sent.
  const void *end = size != 0 ? std::memchr(bytes, '\0', size) : nullptr;
  std::size_t password_size =
      end != nullptr
          ? static_cast<std::size_t>(static_cast<const char *>(end) - bytes)
          : size;
  if (end != nullptr && password_size + 1 < size) {
    std::string text =
        "The password packet of the login of '" +
        std::string(info->user_name != nullptr ? info->user_name : "") +
        "' held " + std::to_string(size - password_size - 1) +
        " bytes after the zero byte that ends the password; "
        "the packet is malformed and the login is refused.";
    logger.log<Log_level::ERROR>(11252, text.c_str());
    return 0;
  }
  password.assign(bytes, password_size);
  return -1;
}

Ldap_auth_result Ldap_authentication::bind(Ldap_user_identity &identity,
                                           bool require_password) {
  Ldap_connection *connection = loan.connection();
  if (connection == nullptr || connection->handle == nullptr)
    return auth_failure;
  bool service = &identity == &root;
  if (service && connection->is_bound_as_service(root.dn, root_generation)) {
    std::string text = "LDAP connection " + std::string(connection->id) +
                       " is already bound as '" + root.dn +
                       "' with the current service credentials; the bind is "
                       "skipped.";
    logger.log<Log_level::DEBUG>(11252, text.c_str());
    return auth_success;
  }
  logger.log<Log_level::INFO>(11764, static_cast<const char *>(connection->id),
                              identity.dn.c_str());
  // Whatever comes of this bind, the handle no longer holds the service
  // account's.
  connection->forget_bind();
  if (require_password && identity.dn.empty()) {
    // The user search found no entry: nobody of that name to bind as.
    std::string text = "No directory entry matches the login name '" +
                       std::string(identity.name) + "'; the login is refused.";
    logger.log<Log_level::ERROR>(11252, text.c_str());
    return auth_failure;
  }
  if (require_password && identity.password.empty()) {
    // An empty password would make an unauthenticated bind, which the
    // directory answers with success without checking anything.
    logger.log<Log_level::ERROR>(13447);
    return auth_failure;
  }
  berval credentials;
  // The password goes as the bytes it is, at its whole length.
  credentials.bv_val = const_cast<char *>(identity.password.data());
  credentials.bv_len = identity.password.size();
  int rc = ldap_sasl_bind_s(connection->handle, identity.dn.c_str(),
                            LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                            nullptr);
  if (is_ldap_success(rc)) {
    if (service) connection->remember_service_bind(root.dn, root_generation);
    return auth_success;
  }
  std::string text = ldap_error_text(rc, connection);
  // The service account's own failure reads apart from a user's wrong
  // password: it is a configuration fault that fails every login.
  if (service) {
    text = " for the service account '" + identity.dn + "':" + text;
    if (!is_connection_failure(rc))
      text += "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
  }
  logger.log<Log_level::ERROR>(11800, text.c_str());
  return Ldap_auth_result{rc, true};
}

void Ldap_authentication::set_private_server(const char *host) {
  private_host = host != nullptr ? host : "";
  private_server = true;
}

bool Ldap_authentication::acquire_connection() {
  bool failed = false;
  if (info->auth_string != nullptr) {
    std::size_t length = info->auth_string_length;
    if (length > sizeof user.auth_string - 1)
      length = sizeof user.auth_string - 1;
    std::memcpy(user.auth_string, info->auth_string, length);
    user.auth_string[length] = '\0';
    parse_auth_string();
    logger.log<Log_level::INFO>(11755,
                                static_cast<const char *>(user.auth_string),
                                static_cast<int>(info->auth_string_length));
  } else {
    user.auth_string[0] = '\0';
    parse_auth_string();
  }

  if (!private_server && pool_enabled) {
    logger.log<Log_level::DEBUG>(11778);
    if (pool == nullptr) {
      failed = true;
    } else {
      // A failed rebuild is seen by borrow: the pool is then not ready.
      if (pool->needs_reinit()) pool->reinit(pool->generation());
      switch (loan.borrow(*pool)) {
        case BORROW_LENT:
        case BORROW_ALL_LENT:  // the loan is empty: no connection
          break;
        case BORROW_NOT_READY:
          // The pool is being rebuilt, or its last start failed and waits
          // for its back-off: the login does not wait for it, nor fail
          // because of it, but is served by one connection of its own. What
          // borrow said decides; the pool's state is not read again, since a
          // rebuild may end in between.
          logger.log<Log_level::DEBUG>(
              11252,
              "LDAP connection pool is not ready, the login "
              "uses a connection of its own.");
          failed = open_own_connection();
          break;
        case BORROW_FAILED:
          failed = true;
          break;
      }
    }
  } else {
    failed = open_own_connection();
  }
  if (failed)
    log_ldap_error(logger, 11797, Log_level::ERROR, 0, loan.connection());
  if (handle() == nullptr) {
    logger.log<Log_level::INFO>(11740);
    return true;
  }
  return failed;
}

bool Ldap_authentication::open_own_connection() {
  Ldap_connection_options options(config, logger);
  if (private_server) {
    copy_text(options.host, private_host.c_str());
    options.omit_port_in_url = true;
  }
  // A server that already let a time limit pass during this login (the
  // pool's start on this thread included) is not waited for again.
  options.skip_unanswered_since = began;
  bool failed = loan.open_own(options);
  if (loan.holds()) logger.log<Log_level::DEBUG>(11777);
  return failed;
}

bool Ldap_authentication::release_connection() {
  if (!loan.holds()) {
    logger.log<Log_level::INFO>(11741);
    return true;
  }
  loan.release();
  return false;
}

std::size_t Ldap_authentication::server_count() const {
  Ldap_connection_options options(config, logger);
  std::vector<Ldap_server_entry> entries;
  if (!server_entries(options, entries) || entries.empty()) return 1;
  return entries.size();
}

bool Ldap_authentication::any_server_up() const {
  Ldap_connection_options options(config, logger);
  std::vector<Ldap_server_entry> entries;
  if (!server_entries(options, entries)) return false;
  for (const Ldap_server_entry &entry : entries)
    if (!is_server_down(entry.url)) return true;
  return false;
}

void Ldap_authentication::note_server_failure(int ldap_rc) {
  Ldap_connection *connection = loan.connection();
  if (connection == nullptr || connection->url.empty()) return;
  mark_server_down(connection->url, is_time_out(ldap_rc));
  std::string text = "LDAP server " + connection->url +
                     " failed during the login (" + ldap_err2string(ldap_rc) +
                     "); for " + std::to_string(SERVER_REST_TIME.count()) +
                     " s it is tried after the other listed servers.";
  logger.log<Log_level::WARNING>(11252, text.c_str());
}

int Ldap_authentication::authenticate_and_map() {
  Ldap_auth_result result = authenticate();
  // A connection failed at the connection level: its server is down, or the
  // directory went away under the pool's connections. The server is marked
  // down and the login tried again, once per listed server, so that logins
  // fail over and recover by themselves. A pooled connection may just have
  // been stale: the pool is rebuilt first (unless another login already did
  // since this one borrowed; the rebuild passes over servers that are down).
  // A call that timed out, or a fresh connection of the login's own, says
  // nothing about staleness: only another server can help then. AD-FOREST
  // walks its own server list.
  // The servers are counted only once a retry is called for, so that a
  // login that succeeds reads nothing more from the store.
  for (std::size_t tries = 0, limit = 0;; ++tries) {
    if (!result.failed || !is_connection_failure(result.ldap_rc) ||
        private_server || !loan.holds())
      break;
    if (tries == 0) limit = server_count();
    if (tries >= limit) break;
    bool pooled = loan.is_pooled();
    std::uint64_t lent_generation = loan.pool_generation();
    note_server_failure(result.ldap_rc);
    if ((is_time_out(result.ldap_rc) || !pooled) && !any_server_up()) break;
    release_connection();
    if (pooled) pool->reinit(lent_generation);
    result = authenticate();
  }
  int answer = 0;
  if (!result.failed) {
    std::string mapped_account;
    search_groups(result, mapped_account);
    if (!result.failed) {
      const char *as =
          mapped_account.empty() ? info->user_name : mapped_account.c_str();
      copy_text(info->authenticated_as, as);
      copy_text(info->external_user, user.dn.c_str());
      logger.log<Log_level::INFO>(
          15133, info->user_name,
          info->host_or_ip != nullptr ? info->host_or_ip : "",
          static_cast<const char *>(info->external_user),
          static_cast<const char *>(info->authenticated_as));
      answer = -1;
    }
  }
  if (answer == 0)
    log_ldap_error(logger, 11798, Log_level::ERROR, result.ldap_rc,
                   loan.connection());
  if (loan.holds()) release_connection();
  return answer;
}

Ldap_auth_result Ldap_authentication_simple::authenticate() {
  if (acquire_connection()) return auth_failure;
  Ldap_auth_result result = search_user();
  if (result.failed) return result;
  logger.log<Log_level::DEBUG>(11796, user.dn.c_str());
  return bind(user, true);
}

Ldap_auth_result Ldap_authentication_ad::collect_servers() {
  servers.clear();
  for (std::string_view host : split_hosts(server_host))
    servers.emplace_back(host);
  return auth_success;
}

Ldap_auth_result Ldap_authentication_ad::authenticate() {
  if (acquire_connection()) return auth_failure;
  collect_servers();
  // Servers that failed lately rest: they are tried after all the others.
  // A server whose rest is over is probed by the one login that claims it
  // (the claims are held until this call returns); for the others it still
  // rests.
  Ldap_connection_options store_options(config, logger);
  std::vector<const std::string *> order;
  std::vector<const std::string *> resting;
  std::vector<Server_probe> probes;
  probes.reserve(servers.size());
  for (const std::string &server : servers) {
    std::string url = server_url(server.c_str(), store_options);
    Server_probe probe;
    bool rests = !url.empty() && probe.rests(url);
    if (probe.held()) probes.push_back(std::move(probe));
    if (rests && servers.size() > 1) log_resting_server(logger, url);
    (rests ? resting : order).push_back(&server);
  }
  std::size_t awake = order.size();
  order.insert(order.end(), resting.begin(), resting.end());

  Ldap_auth_result last = auth_failure;
  bool answered = false;  // a server answered the login (e.g. refused it)
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A resting server is only asked when none of the others could be.
    if (i >= awake && answered) break;
    const std::string *server = order[i];
    release_connection();
    set_private_server(server->c_str());
    if (acquire_connection()) {
      last = auth_failure;
      continue;
    }
    // A server that fails at the connection level passes the login on to
    // the next one; any other failure of the search is the login's own.
    Ldap_auth_result result = search_user();
    if (result.failed && !is_connection_failure(result.ldap_rc)) return result;
    if (!result.failed) {
      result = bind(user, true);
      if (!result.failed) return auth_success;
    }
    if (is_connection_failure(result.ldap_rc))
      note_server_failure(result.ldap_rc);
    else
      answered = true;
    last = result;
  }
  return last;
}

void Ldap_authentication::parse_auth_string() {
  std::string s = user.auth_string;
  std::string n = name_before_at(user.name);
  user.search_filter = std::string(user_search_attr) + "=" + filter_escaped(n);
  user.dn.clear();
  user.group_mapping.clear();
  if (!s.empty()) {
    std::string::size_type hash = s.find('#');
    if (hash != std::string::npos) {
      if (hash + 1 < s.size()) user.group_mapping = s.substr(hash + 1);
      s.resize(hash);
    }
    if (!s.empty() && s[0] == '+') {
      s.erase(0, 1);
      std::string rdn_value = n;
      escape_rdn_value(rdn_value);
      user.dn = std::string(user_search_attr) + "=" + rdn_value;
      if (!s.empty()) user.dn += "," + s;
    } else if (!s.empty()) {
      user.dn = s;
    }
  }
  logger.log<Log_level::INFO>(13342, user.group_mapping.c_str());
}

Ldap_auth_result Ldap_authentication::search_user() {
  if (!user.dn.empty()) return auth_success;
  Ldap_auth_result result = bind(root, false);
  if (result.failed) return result;
  std::string unused;
  return search(user.search_filter, "", unused);
}

Ldap_auth_result Ldap_authentication::search(const std::string &filter,
                                             const char *attribute,
                                             std::string &value) {
  LDAP *ld = handle();
  if (ld == nullptr) return auth_failure;
  bool all_attributes = attribute == nullptr || *attribute == '\0';
  char *attributes[2] = {
      all_attributes ? nullptr : const_cast<char *>(attribute), nullptr};
  logger.log<Log_level::INFO>(11757, static_cast<const char *>(bind_base_dn), 2,
                              filter.c_str(), all_attributes ? "" : attribute);
  // No size limit of our own for this search. The handle's default of 5
  // entries would end a search that matches more with "size limit exceeded"
  // and no entries, and a duplicate user must be seen as two entries, not as
  // an error. The connection is bound as the service account (or
  // anonymously) for this search.
  Message_ptr chain;
  Search_identity bound{!root.dn.empty(), root.dn, root.password.view()};
  int rc = search_subtree(logger, config, *loan.connection(), bind_base_dn,
                          filter.c_str(), attributes, bound, chain);
  if (!is_ldap_success(rc)) {
    // After a failed call nothing is assumed about the handle's bind.
    loan.connection()->forget_bind();
    log_ldap_error(logger, 11804, Log_level::DEBUG, rc);
    return Ldap_auth_result{rc, true};
  }
  int count = ldap_count_entries(ld, chain.get());
  if (count <= 0) return auth_success;
  bool finds_user = user.dn.empty();
  if (finds_user && count > 1) {
    // Two entries answer to the login name: taking the first would let any
    // entry of that name elsewhere in the tree open the account.
    logger.log<Log_level::ERROR>(
        11252,
        "LDAP user search matched more than one entry, the "
        "user is not unique.");
    return auth_failure;
  }
  LDAPMessage *entry = ldap_first_entry(ld, chain.get());
  if (entry == nullptr) return auth_success;
  if (finds_user) {
    Ldap_text_ptr dn(ldap_get_dn(ld, entry));
    if (dn) user.dn = dn.get();
  }
  if (all_attributes) return auth_success;
  First_attribute first = first_attribute(ld, entry);
  if (!first.name) {
    logger.log<Log_level::DEBUG>(11252, "No attribute has found.");
    log_ldap_error(logger, 11804, Log_level::DEBUG, 0);
    return auth_failure;
  }
  Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
  if (!values || ldap_count_values_len(values.get()) == 0) {
    logger.log<Log_level::DEBUG>(11252, "No attribute value has found.");
    log_ldap_error(logger, 11804, Log_level::DEBUG, 0);
    return auth_failure;
  }
  value = value_text(values.get()[0]);
  return auth_success;
}

bool Ldap_authentication::get_group_search_params(std::string &base_dn,
                                                  std::string &filter,
                                                  bool &from_user_entry,
                                                  std::string &attribute) {
  attribute = group_search_attr;
  from_user_entry = false;
  if (attribute.starts_with(USER_ENTRY_GROUPS)) {
    logger.log<Log_level::DEBUG>(11758);
    base_dn = user.dn;
    from_user_entry = true;
    attribute.erase(0, USER_ENTRY_GROUPS.size());
  } else {
    logger.log<Log_level::DEBUG>(13332);
    base_dn = bind_base_dn;
    if (!root.dn.empty()) {
      logger.log<Log_level::INFO>(13237, root.dn.c_str());
      if (bind(root, false).failed) return true;
    }
  }
  if (user.dn.empty()) search_user();
  filter = group_search_filter;
  replace_first(filter, "{UA}", filter_escaped(name_before_at(user.name)));
  replace_first(filter, "{UD}", filter_escaped(user.dn));
  return false;
}

void Ldap_authentication::search_groups(Ldap_auth_result &result,
                                        std::string &mapped_account) {
  result = auth_failure;
  mapped_account.clear();
  Message_ptr chain;
  bool map = false;
  do {
    if (group_search_attr[0] == '\0') {
      logger.log<Log_level::INFO>(11742);
      result = auth_success;
      break;
    }
    if (bind_base_dn[0] == '\0' &&
        !std::string_view(group_search_attr).starts_with(USER_ENTRY_GROUPS) &&
        !answers_for_whole_forest(loan.connection())) {
      // An empty base names the root of the directory, which only a global
      // catalog answers searches under; any other server answers "No such
      // object", which would refuse a password the directory has just
      // accepted.
      logger.log<Log_level::DEBUG>(
          11252,
          "dirgate_bind_base_dn is empty: no group search "
          "is made, and the login proceeds as its account.");
      result = auth_success;
      break;
    }
    LDAP *ld = handle();
    if (ld == nullptr) break;
    std::string base_dn, filter, attribute;
    bool from_user_entry = false;
    if (get_group_search_params(base_dn, filter, from_user_entry, attribute))
      break;
    logger.log<Log_level::INFO>(11757, base_dn.c_str(), 2, filter.c_str(),
                                attribute.c_str());
    char *attributes[2] = {attribute.data(), nullptr};
    // No size limit of our own. A user in more groups than the handle's
    // default of 5 entries must get all of them, or a mapping list whose
    // group comes sixth would reject a valid login. The connection is bound
    // as the service account when one is set and the groups are searched
    // under the base; otherwise it is still bound as the user, whose
    // password no referral gets.
    Search_identity bound{!from_user_entry && !root.dn.empty(), root.dn,
                          root.password.view()};
    int rc = search_subtree(logger, config, *loan.connection(), base_dn.c_str(),
                            filter.c_str(), attributes, bound, chain);
    result.ldap_rc = rc;
    if (!is_ldap_success(rc)) {
      loan.connection()->forget_bind();
      break;
    }
    result.failed = false;
    int count = ldap_count_entries(ld, chain.get());
    if (count <= 0) {
      logger.log<Log_level::INFO>(11760, static_cast<const char *>(user.name));
      break;
    }
    if (!from_user_entry) {
      logger.log<Log_level::DEBUG>(13338);
      bool bad = false;
      for (LDAPMessage *entry = ldap_first_entry(ld, chain.get());
           entry != nullptr; entry = ldap_next_entry(ld, entry)) {
        First_attribute first = first_attribute(ld, entry);
        if (!first.name) {
          logger.log<Log_level::ERROR>(13335);
          bad = true;
          break;
        }
        Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
        std::string name;
        if (values && ldap_count_values_len(values.get()) > 0)
          name = value_text(values.get()[0]);
        if (!name.empty()) {
          groups.insert(name);
          logger.log<Log_level::INFO>(11763, name.c_str());
        } else {
          logger.log<Log_level::INFO>(13336);
        }
      }
      if (bad) {
        result = auth_failure;
        break;
      }
      map = true;
    } else {
      logger.log<Log_level::DEBUG>(13333);
      if (count >= 2) {
        logger.log<Log_level::ERROR>(13334);
        result = auth_failure;
        break;
      }
      LDAPMessage *entry = ldap_first_entry(ld, chain.get());
      First_attribute first;
      if (entry != nullptr) first = first_attribute(ld, entry);
      if (!first.name) {
        logger.log<Log_level::ERROR>(13335);
        result = auth_failure;
        break;
      }
      Values_ptr values(ldap_get_values_len(ld, entry, first.name.get()));
      int n = values ? ldap_count_values_len(values.get()) : 0;
      if (n <= 0) {
        logger.log<Log_level::INFO>(13336);
        break;
      }
      for (int i = 0; i < n; ++i) {
        std::string name;
        std::string text = value_text(values.get()[i]);
        // An empty name ("cn=,...") is no group, as an empty value is none
        // in the search under the base.
        if (!group_from_dn(text.c_str(), name) && !name.empty()) {
          groups.insert(name);
          logger.log<Log_level::INFO>(11763, name.c_str());
        } else {
          logger.log<Log_level::INFO>(13337);
        }
      }
      map = true;
    }
  } while (false);
  if (map) {
    std::string account;
    result.failed = map_groups(logger, user.group_mapping, groups, account);
    if (!result.failed) mapped_account = account;
  }
  if (result.failed)
    log_ldap_error(logger, 11799, Log_level::DEBUG, result.ldap_rc);
}
