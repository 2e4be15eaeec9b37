// The connection settings' snapshot and the life of one client handle.
#include "connection.h"

#include <string_view>

#include "config.h"
#include "connection_records.h"
#include "fixed_text.h"
#include "log_server.h"
#include "server_discovery.h"

namespace dirgate {

// Copies the settings out of the shared store under its read lock, so that opening a connection
// later works from one consistent set of them. split_hosts cuts the copied host text into entries
// for the constructor's domain search. A handle's remembered bind lasts no longer than the handle:
// close drops both.
Ldap_connection_options::Ldap_connection_options(const Ldap_config &config,
                                                 Logger_server &logger,
                                                 Connection_records &records)
    : logger(logger),
      config(config),
      health(records.health),
      discovery(records.discovery),
      statistics(records.statistics) {
  // The fields are as wide as the store's: the copies are always whole.
  static_assert(sizeof host == sizeof config.server_host &&
                sizeof ca_path == sizeof config.ca_path);
  host[0] = '\0';
  ca_path[0] = '\0';
  logger.log<Log_level::DEBUG>(11784);
  Config_read_guard read(config, __FILE__, __LINE__);
  copy_field(host, config.server_host);
  port = config.server_port;
  copy_field(ca_path, config.ca_path);
  tls = config.tls;
  referral = config.referral;
  omit_port_in_url = false;
  // Still under the read guard, because bind_base_dn is read from the store; the first entry
  // without a domain settles the search.
  for (std::string_view text : split_hosts(host)) {
    Discovery_entry entry;
    if (read_discovery_entry(text, &entry) && entry.domain.empty()) {
      base_domain = domain_of_dn(config.bind_base_dn);
      break;
    }
  }
}

void Ldap_connection::close() {
  forget_bind();
  if (handle == nullptr) return;
  ldap_unbind_ext_s(handle, nullptr, nullptr);
  // Null makes a second close, such as the destructor's, skip the unbind.
  handle = nullptr;
}

void Ldap_connection::remember_service_bind(const std::string &dn,
                                            std::uint64_t generation) {
  service_bound_ = true;
  service_dn_ = dn;
  service_generation_ = generation;
}

std::vector<std::string_view> split_hosts(const char *text) {
  std::vector<std::string_view> hosts;
  std::string_view rest(text != nullptr ? text : "");
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t");
    // For "a  b", end is 1 at first; at "b" it is npos, for which substr takes the whole rest.
    hosts.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return hosts;
}

}  // namespace dirgate
