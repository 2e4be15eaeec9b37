#include "plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "host/plugin.h"
#include "host/services.h"
#include "memory_service.h"
#include "service_registry.h"

namespace quarn {

Plugin_library::~Plugin_library() {
  if (handle_ != nullptr) dlclose(handle_);
}

void *Plugin_library::symbol(const char *name) const {
  return dlsym(handle_, name);
}

st_plugin *Plugin_library::declarations(std::string &error) const {
  auto *version = static_cast<const int *>(symbol(QUARN_SYM_INTERFACE_VERSION));
  auto *size = static_cast<const int *>(symbol(QUARN_SYM_SIZEOF_PLUGIN));
  auto *decls = static_cast<st_plugin *>(symbol(QUARN_SYM_DECLARATIONS));
  const char *missing = version == nullptr ? QUARN_SYM_INTERFACE_VERSION
                        : size == nullptr  ? QUARN_SYM_SIZEOF_PLUGIN
                        : decls == nullptr ? QUARN_SYM_DECLARATIONS
                                           : nullptr;
  if (missing != nullptr) {
    error = "Library '" + path_ +
            "' is not a plug-in library: it does not export '" + missing + "'";
    return nullptr;
  }
  if (*version != QUARN_PLUGIN_INTERFACE_VERSION) {
    char text[128];
    std::snprintf(
        text, sizeof text, "interface version 0x%04X, the host speaks 0x%04X",
        static_cast<unsigned>(*version), QUARN_PLUGIN_INTERFACE_VERSION);
    error = "Library '" + path_ + "' is refused: " + text;
    return nullptr;
  }
  // The records form an array inside the library, so another record size would put the elements
  // after the first at wrong offsets.
  if (*size != static_cast<int>(sizeof(st_plugin))) {
    error = "Library '" + path_ + "' is refused: its declaration record has " +
            std::to_string(*size) + " bytes, the host's has " +
            std::to_string(sizeof(st_plugin));
    return nullptr;
  }
  return decls;
}

std::shared_ptr<Plugin_library> Library_cache::open(const std::string &path,
                                                    std::string &error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    error = "Can't open shared library '" + path + "': no such file";
    return nullptr;
  }
  std::string key = resolved;
  Instrumented_lock_guard guard(mutex_);
  auto it = open_.find(key);
  if (it != open_.end()) {
    if (auto existing = it->second.lock()) return existing;
  }
  dlerror();
  void *handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    error = "Can't open shared library '" + path +
            "': " + (why ? why : "unknown error");
    return nullptr;
  }
  std::shared_ptr<Plugin_library> lib(new Plugin_library(handle, key));
  if (auto **registry = static_cast<registry_bootstrap_service **>(
          lib->symbol("plugin_registry_service")))
    *registry = registry_bootstrap();
  if (auto **memory = static_cast<quarn_malloc_service_t **>(
          lib->symbol("quarn_malloc_service")))
    *memory = memory_service_table();
  open_[key] = lib;
  return lib;
}

}  // namespace quarn
