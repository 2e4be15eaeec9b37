#include "host_logins.h"

#include <stdexcept>

#include "host/host.h"

namespace dirgate_bench {

const char *mode_name(Login_mode mode) {
  switch (mode) {
    case Login_mode::POOLED_SIMPLE:
      return "pooled SIMPLE";
    case Login_mode::PRIVATE_SIMPLE:
      return "private SIMPLE";
    case Login_mode::AD_FOREST:
      return "AD-FOREST";
  }
  // Reached for a value outside the enumerators; without a default case, compilers can warn when a
  // new mode is not handled.
  return "?";
}

Dirgate_logins::Dirgate_logins(const Directory_coordinates &where, int users,
                               int log_status, int init_pool_size) {
  quarn::Host_options options;
  // The service password goes in as a start-up option, not as statement
  // text, so that it never shows in a statement echoed by an error.
  options.startup_options = {
      // The test directory listens on a free port, which may lie above
      // server_port's range; a "host:port" entry names it directly.
      {"dirgate_server_host", where.host + ":" + std::to_string(where.port)},
      {"dirgate_bind_base_dn", where.base_dn},
      {"dirgate_bind_root_dn", where.root_dn},
      {"dirgate_bind_root_pwd", where.root_password},
      {"dirgate_group_search_attr", where.group_attribute},
      {"dirgate_group_search_filter", where.group_filter},
      {"dirgate_log_status", std::to_string(log_status)},
      {"dirgate_init_pool_size", std::to_string(init_pool_size)},
      {"dirgate_max_pool_size", std::to_string(max_pool_size_)},
  };
  host_ = std::make_unique<quarn::Host>(options);
  host_->query("INSTALL PLUGIN dirgate SONAME 'dirgate.so'");
  std::string accounts;
  // The logins proceed as the account named like the users' group, which
  // the host allows through a proxy grant.
  accounts +=
      "CREATE USER generated IDENTIFIED WITH dirgate;"
      "CREATE USER generated_posix IDENTIFIED WITH dirgate;";
  for (int i = 1; i <= users; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%04d", i);
    accounts += "CREATE USER ";
    accounts += name;
    accounts += " IDENTIFIED WITH dirgate;GRANT PROXY ON generated TO ";
    accounts += name;
    accounts += ";GRANT PROXY ON generated_posix TO ";
    accounts += name;
    accounts += ";";
  }
  host_->query(accounts);
}

// Defined here, where quarn::Host is complete: the header only forward-declares it, and unique_ptr
// needs the full type to delete it.
Dirgate_logins::~Dirgate_logins() = default;

void Dirgate_logins::set_mode(Login_mode mode) {
  // Each case assigns both variables, so a mode does not depend on the one before: after
  // PRIVATE_SIMPLE has left the maximum at 0, the other two put max_pool_size_ back.
  switch (mode) {
    case Login_mode::POOLED_SIMPLE:
      host_->query("SET GLOBAL dirgate_auth_method_name = 'SIMPLE'");
      host_->query("SET GLOBAL dirgate_max_pool_size = " +
                   std::to_string(max_pool_size_));
      break;
    case Login_mode::PRIVATE_SIMPLE:
      host_->query("SET GLOBAL dirgate_auth_method_name = 'SIMPLE'");
      host_->query("SET GLOBAL dirgate_max_pool_size = 0");
      break;
    case Login_mode::AD_FOREST:
      host_->query("SET GLOBAL dirgate_max_pool_size = " +
                   std::to_string(max_pool_size_));
      host_->query("SET GLOBAL dirgate_auth_method_name = 'AD-FOREST'");
      break;
  }
}

void Dirgate_logins::set_init_pool_size(int size) {
  host_->query("SET GLOBAL dirgate_init_pool_size = " + std::to_string(size));
  // init_pool_size alone reaches the pool at its next re-creation.
  host_->query("SET GLOBAL dirgate_max_pool_size = 0");
  // The maximum ends at max_pool_size_ whatever it was before, so PRIVATE_SIMPLE has to be set
  // again after this call.
  host_->query("SET GLOBAL dirgate_max_pool_size = " +
               std::to_string(max_pool_size_));
}

void Dirgate_logins::set_cache_ttl(int seconds) {
  host_->query("SET GLOBAL dirgate_cache_ttl = " + std::to_string(seconds));
}

bool Dirgate_logins::login(const std::string &uid,
                           const std::string &password) {
  return host_->login(uid, password, "127.0.0.1").accepted;
}

std::vector<std::string> Dirgate_logins::error_log_texts() const {
  std::vector<std::string> texts;
  for (const quarn::Log_entry &entry : host_->error_log())
    texts.push_back(entry.text);
  return texts;
}

}  // namespace dirgate_bench
