/* dirgate_probe.so: a plug-in for tests only, named "dirgate", that carries
 * dirgate's fifteen variables, its logger and its configuration store but no
 * pool and no logins. Its init does what dirgate's does up to the pool:
 * create the logger, fill the method table, load the store. A test reads the
 * store through the one extra export, dirgate_probe_store.
 */
#include <cstdio>
#include <exception>
#include <string>

#include "config.h"
#include "host/plugin.h"
#include "host/services.h"
#include "log_server.h"

extern "C" {
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
QUARN_EXPORT quarn_malloc_service_t *quarn_malloc_service = nullptr;
}

namespace {
unsigned int max_pool_size_calls = 0;
}

/* The real one re-creates the pool; here only the ceiling is stored. */
void set_max_pool_size(unsigned int value) {
  ++max_pool_size_calls;
  g_ldap_config.store_max_pool_size(value);
}

namespace {

int probe_init(void *) {
  try {
    if (g_logger_server == nullptr)
      g_logger_server = new Logger_server(g_ldap_config.log_status);
    auth_method_map.emplace("SIMPLE", AUTH_METHOD_SIMPLE);
    auth_method_map.emplace("AD-FOREST", AUTH_METHOD_AD_FOREST);
    if (!g_ldap_config.load_from_variables()) return 0;  // true on failure
  } catch (...) {
  }
  delete g_logger_server;
  g_logger_server = nullptr;
  return 1;
}

int probe_deinit(void *) {
  delete g_logger_server;
  g_logger_server = nullptr;
  return 0;
}

}  // namespace

/* Writes the store as "field=value" lines into `out` (capacity `size`);
 * returns the length the full text has. */
extern "C" QUARN_EXPORT int dirgate_probe_store(char *out, int size) {
  std::string text;
  {
    Config_read_guard read(g_ldap_config);
    const Ldap_config &c = g_ldap_config;
    text = std::string("server_host=") + c.server_host + "\n" +
           "group_search_filter=" + c.group_search_filter + "\n" +
           "bind_base_dn=" + c.bind_base_dn + "\n" +
           "bind_root_dn=" + c.bind_root_dn + "\n" +
           "bind_root_pwd=" + c.bind_root_pwd + "\n" +
           "user_search_attr=" + c.user_search_attr + "\n" +
           "group_search_attr=" + c.group_search_attr + "\n" +
           "ca_path=" + c.ca_path + "\n" + "tls=" + std::to_string(c.tls) +
           "\n" + "referral=" + std::to_string(c.referral) + "\n" +
           "server_port=" + std::to_string(c.server_port) + "\n" +
           "log_status=" + std::to_string(c.log_status) + "\n" +
           "init_pool_size=" + std::to_string(c.init_pool_size) + "\n" +
           "max_pool_size=" + std::to_string(c.max_pool_size) + "\n" +
           "auth_method=" + std::to_string(c.auth_method) + "\n" +
           "options_changed=" + std::to_string(c.options_changed) + "\n" +
           "max_pool_size_calls=" + std::to_string(max_pool_size_calls) + "\n" +
           "logger_level=" +
           std::to_string(g_logger_server ? g_logger_server->get_level() : -1) +
           "\n";
  }
  if (size > 0)
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text.c_str());
  return static_cast<int>(text.size());
}

/* Clears options_changed, as the pool's start does. */
extern "C" QUARN_EXPORT void dirgate_probe_clear_options_changed() {
  g_ldap_config.set_options_changed(false);
}

QUARN_DECLARE_PLUGIN_EXPORTS(2);
st_plugin _quarn_plugin_declarations_[2] = {
    {QUARN_DAEMON_PLUGIN, nullptr, "dirgate", "Quarn developers",
     "dirgate configuration probe for tests", QUARN_LICENSE_PROPRIETARY,
     probe_init, nullptr, probe_deinit, 0x0100, nullptr,
     dirgate_system_variables, nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};
