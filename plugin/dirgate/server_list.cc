// Reading server_host: its entries, their URLs, and the servers that its
// discovery entries stand for.
#include "server_list.h"

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "config.h"
#include "connection.h"
#include "fixed_text.h"
#include "server_discovery.h"
#include "server_health.h"

namespace dirgate {

namespace {

bool is_ldaps_port(int port) { return port == 636 || port == 3269; }

constexpr std::string_view LDAP_SCHEME = "ldap://";
constexpr std::string_view LDAPS_SCHEME = "ldaps://";

/* True when `text` begins with `prefix`, letters in any case (a URL's
 * scheme is not case-sensitive). */
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

/* Takes a leading "ldap://" or "ldaps://" off `entry`: 1 for ldaps, 0 for
 * ldap, -1 when there is none. */
int take_scheme(std::string_view &entry) {
  if (starts_with_any_case(entry, LDAPS_SCHEME)) {
    entry.remove_prefix(LDAPS_SCHEME.size());
    return 1;
  }
  if (starts_with_any_case(entry, LDAP_SCHEME)) {
    entry.remove_prefix(LDAP_SCHEME.size());
    return 0;
  }
  return -1;
}

/* The scheme of the first entry of `host`, for the logged URL. */
const char *first_scheme(const Ldap_connection_options &options) {
  std::vector<Ldap_server_entry> entries;
  if (read_server_entries(options, entries).ok() && !entries.empty())
    return entries.front().ldaps ? "ldaps" : "ldap";
  return is_ldaps_port(options.port) ? "ldaps" : "ldap";
}

/* A host text becomes part of a URL; characters that a URL gives a meaning
 * of its own (path, query, user, escapes) would change what is connected to,
 * so only the characters of names, addresses and ports pass. */
bool is_plain_host(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return !host.empty();
}

/* "host:port", "[v6]:port", or a bare IPv6 address (several colons). */
bool has_own_port(std::string_view host) {
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() &&
           host[close + 1] == ':';
  }
  std::size_t colon = host.find(':');
  return colon != std::string_view::npos &&
         host.find(':', colon + 1) == std::string_view::npos;
}

bool is_bare_ipv6(std::string_view host) {
  return host.front() != '[' && host.find(':') != host.rfind(':');
}

/* The port written after the last colon of "host:port" / "[v6]:port";
 * none for no digits, more than five, a character that is no digit, or a
 * number outside 1 to 65535. */
std::optional<int> own_port(std::string_view host) {
  std::string_view digits = host.substr(host.rfind(':') + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port >= 65536) return std::nullopt;
  return port;
}

/* Each thread draws the order of equally preferred servers from its own
 * engine. */
std::mt19937 &order_random() {
  thread_local std::mt19937 random{std::random_device{}()};
  return random;
}

/* Appends the servers that the records of `discovery` list, as `use`
 * allows them to be learnt, in RFC 2782 order (`ordered`) or by priority
 * alone, in the DNS answer's order within one. Fails when the entry names
 * no valid domain. */
Status add_discovered_servers(const Ldap_connection_options &options,
                              const Discovery_entry &discovery,
                              Discovery_lookup use, bool ordered,
                              std::vector<Ldap_server_entry> &entries) {
  std::string domain =
      discovery.domain.empty() ? options.base_domain : discovery.domain;
  if (!is_valid_domain(domain)) return Status::failure(Failed_step::SETTINGS);
  Discovered_servers found = options.discovery.servers(
      discovery, options.base_domain, use, options.logger);
  std::vector<Srv_record> records =
      ordered ? order_srv_records(found.records, order_random())
              : found.records;
  for (const Srv_record &record : records) {
    // The record's name goes into the URL as it is: the name a TLS
    // certificate must carry. A target that is no plain name is passed by.
    if (!is_plain_host(record.target) ||
        record.target.find(':') != std::string::npos)
      continue;
    Ldap_server_entry entry;
    entry.ldaps = discovery.ldaps || is_ldaps_port(record.port);
    entry.url = std::string(entry.ldaps ? LDAPS_SCHEME : LDAP_SCHEME) +
                record.target + ":" + std::to_string(record.port);
    entry.discovered_by = discovery.text;
    entry.srv_name = srv_name(discovery.kind, domain);
    entries.push_back(std::move(entry));
  }
  return Status::success();
}

Status read_entries(const Ldap_connection_options &options,
                    std::vector<Ldap_server_entry> &entries,
                    Discovery_lookup use, bool ordered) {
  const Status unreadable = Status::failure(Failed_step::SETTINGS);
  entries.clear();
  for (std::string_view text : split_hosts(options.host)) {
    Discovery_entry discovery;
    if (read_discovery_entry(text, &discovery)) {
      if (!add_discovered_servers(options, discovery, use, ordered, entries)
               .ok())
        return unreadable;
      continue;
    }
    int scheme = take_scheme(text);
    if (!is_plain_host(text)) return unreadable;
    int port = options.port;
    std::string address(text);
    if (has_own_port(text)) {
      std::optional<int> written = own_port(text);
      if (!written) return unreadable;
      port = *written;
    } else {
      if (scheme >= 0) port = scheme == 1 ? 636 : 389;
      if (is_bare_ipv6(text)) address.insert(0, "[").append("]");
      address += ":" + std::to_string(port);
    }
    Ldap_server_entry entry;
    entry.ldaps = scheme >= 0 ? scheme == 1 : is_ldaps_port(port);
    entry.url = std::string(entry.ldaps ? LDAPS_SCHEME : LDAP_SCHEME) + address;
    entries.push_back(std::move(entry));
  }
  return Status::success();
}

}  // namespace

bool has_discovery_entry(const char *host) {
  for (std::string_view text : split_hosts(host)) {
    Discovery_entry discovery;
    if (read_discovery_entry(text, &discovery)) return true;
  }
  return false;
}

std::string unusable_server_entry(std::string_view entry) {
  Discovery_entry discovery;
  if (read_discovery_entry(entry, &discovery)) {
    // An empty domain is bind_base_dn's, which may be set later.
    if (!discovery.domain.empty() && !is_valid_domain(discovery.domain))
      return "names no valid domain after its colon";
    return "";
  }
  std::string_view host = entry;
  if (take_scheme(host) < 0 && host.find("://") != std::string_view::npos)
    return "names a scheme other than ldap:// and ldaps://";
  if (!is_plain_host(host))
    return "holds characters that are no part of a host name, address or "
           "port (a path, query, user or password has no place in it)";
  if (has_own_port(host) && !own_port(host))
    return "names no port from 1 to 65535 after its colon";
  return "";
}

Status read_server_entries(const Ldap_connection_options &options,
                           std::vector<Ldap_server_entry> &entries) {
  return read_entries(options, entries, Discovery_lookup::WHEN_UNKNOWN, true);
}

Status read_named_servers(const Ldap_connection_options &options,
                          std::vector<Ldap_server_entry> &entries) {
  return read_entries(options, entries, Discovery_lookup::CACHED_ONLY, false);
}

void look_up_discovered_servers(const Ldap_connection_options &options) {
  for (std::string_view text : split_hosts(options.host)) {
    Discovery_entry discovery;
    if (!read_discovery_entry(text, &discovery)) continue;
    std::string domain =
        discovery.domain.empty() ? options.base_domain : discovery.domain;
    if (!is_valid_domain(domain)) continue;
    options.discovery.servers(discovery, options.base_domain,
                              Discovery_lookup::NOW, options.logger);
  }
}

std::string server_url(const char *entry,
                       const Ldap_connection_options &options) {
  Ldap_connection_options one = options;
  std::vector<Ldap_server_entry> entries;
  // An entry that does not fit is not cut into another server's name.
  if (!copy_text(one.host, entry).ok() ||
      !read_server_entries(one, entries).ok() || entries.size() != 1)
    return "";
  return entries.front().url;
}

std::string connection_url_list(const Ldap_connection_options &options) {
  std::vector<Ldap_server_entry> entries;
  std::string list;
  if (!read_server_entries(options, entries).ok()) return list;
  for (const Ldap_server_entry &entry : entries) {
    if (!list.empty()) list += ' ';
    list += entry.url;
  }
  return list;
}

std::string connection_log_url(const Ldap_connection_options &options) {
  // What a discovery entry stands for is logged when it is looked up.
  if (has_discovery_entry(options.host)) return options.host;
  std::string_view host(options.host);
  std::vector<Ldap_server_entry> entries;
  if (!options.omit_port_in_url && read_server_entries(options, entries).ok() &&
      entries.size() == 1)
    return entries.front().url;
  take_scheme(host);
  std::string url = std::string(first_scheme(options)) + "://";
  url += host;
  if (!options.omit_port_in_url) url += ":" + std::to_string(options.port);
  return url;
}

std::string describe_servers(const Ldap_connection_options &options,
                             std::chrono::steady_clock::time_point now) {
  std::uint64_t generation;
  {
    Config_read_guard read(options.config, __FILE__, __LINE__);
    generation = options.config.service_credentials_generation;
  }
  std::vector<Ldap_server_entry> entries;
  if (!read_named_servers(options, entries).ok()) return "";
  std::string text;
  for (std::string_view written : split_hosts(options.host)) {
    if (!text.empty()) text += "; ";
    // An entry of options.host always fits a copy of it.
    Ldap_connection_options one = options;
    (void)copy_text(one.host, std::string(written).c_str());
    entries.clear();
    (void)read_named_servers(one, entries);
    Discovery_entry discovery;
    if (!read_discovery_entry(written, &discovery)) {
      for (const Ldap_server_entry &entry : entries)
        text += entry.url +
                options.health.standing_text(entry.url, now, generation);
      continue;
    }
    text += discovery.text + ":";
    if (entries.empty()) {
      Discovered_servers found = options.discovery.servers(
          discovery, options.base_domain, Discovery_lookup::CACHED_ONLY,
          options.logger);
      text += " no server known";
      if (found.last_failed) text += " (" + found.last_error + ")";
      continue;
    }
    const char *separator = " ";
    for (const Ldap_server_entry &entry : entries) {
      text += separator + entry.url +
              options.health.standing_text(entry.url, now, generation);
      separator = ", ";
    }
  }
  return text;
}

}  // namespace dirgate
