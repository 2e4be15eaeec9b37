// A loaded plug-in library. Shared by every installed plug-in and loadable
// function that comes from the same file: the library is opened once per
// file and closed when its last user lets go.
#ifndef QUARN_HOST_PLUGIN_LIBRARY_H
#define QUARN_HOST_PLUGIN_LIBRARY_H

#include <map>
#include <memory>
#include <string>

#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"

struct st_plugin;

namespace quarn {

class Plugin_library {
 public:
  ~Plugin_library();  // dlclose
  Plugin_library(const Plugin_library &) = delete;
  Plugin_library &operator=(const Plugin_library &) = delete;

  const std::string &path() const { return path_; }
  // dlsym; null when the library does not export `name`.
  void *symbol(const char *name) const;

  // Checks the three plug-in exports: present, the host's interface version
  // and the host's record size. Returns the declaration array, or null with
  // `error` saying what is wrong.
  st_plugin *declarations(std::string &error) const;

 private:
  friend class Library_cache;
  Plugin_library(void *handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}
  void *handle_;
  std::string path_;
};

// Opens libraries by file, handing out the same object for the same file
// while anyone holds it. Thread-safe.
class Library_cache {
 public:
  // Opens `path` (RTLD_NOW) or returns the library already open for it, and
  // sets the service pointers the library exports (plugin_registry_service,
  // quarn_malloc_service). Null with `error` when it cannot be opened.
  std::shared_ptr<Plugin_library> open(const std::string &path,
                                       std::string &error);

 private:
  Instrumented_mutex mutex_;
  std::map<std::string, std::weak_ptr<Plugin_library>> open_ GUARDED_BY(mutex_);
};

}  // namespace quarn

#endif
