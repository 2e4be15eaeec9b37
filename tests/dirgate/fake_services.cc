/*
 * In-process fakes of the host services that dirgate calls: registry, logging, strings, memory and
 * lock instrumentation. install() points the two plug-in pointers at them, so code under test
 * walks its usual path from the bootstrap pointer to the registry and from there to the log
 * services by name. A log line is built item by item, and submit() copies it into a shared list
 * that tests read through lines() and lines_with(). One mutex guards that list, the handle count
 * and the lock counters.
 */
#include "fake_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host/connection.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/services.h"

namespace {

// Not recursive: a function holding it must not call another that takes it, which is why install()
// and lines_with() call clear_lines() and lines() without it.
std::mutex guard;
std::vector<Captured_line> captured;
// Registry and service handles acquired and not yet released. install() does not reset it, so a
// leak in one test shows in the next.
int handles = 0;
// BOTH offers the two log services, NONE neither; with any other value only the string service is
// refused.
fake_services::Offer offer = fake_services::BOTH;
long read_count = 0, write_count = 0, unlock_count = 0;

// What the opaque log_line pointer really points to. It owns the message buffer until line_exit();
// the captured line has its own copy of the text.
struct log_line_impl {
  Captured_line line;
  char *message = nullptr;
};

log_line *line_init() {
  return reinterpret_cast<log_line *>(new log_line_impl());
}
void line_exit(log_line *line) {
  auto *impl = reinterpret_cast<log_line_impl *>(line);
  std::free(impl->message);
  delete impl;
}
// Keys other than these three are ignored and still report success.
int item_int(log_line *line, int key, long long value) {
  auto &l = reinterpret_cast<log_line_impl *>(line)->line;
  if (key == QUARN_LOG_ITEM_PRIORITY) l.priority = value;
  if (key == QUARN_LOG_ITEM_SQL_ERRCODE) l.code = value;
  if (key == QUARN_LOG_ITEM_SRC_LINE) l.source_line = value;
  return 0;
}
int item_str(log_line *line, int key, const char *value) {
  auto &l = reinterpret_cast<log_line_impl *>(line)->line;
  if (key == QUARN_LOG_ITEM_COMPONENT) l.component = value;
  if (key == QUARN_LOG_ITEM_SRC_FILE) l.source_file = value;
  if (key == QUARN_LOG_ITEM_SRC_FUNC) l.function = value;
  return 0;
}
// Takes ownership of the buffer, which must therefore come from malloc, as string_malloc's does. A
// second message frees the first.
int item_message(log_line *line, char *buffer) {
  auto *impl = reinterpret_cast<log_line_impl *>(line);
  std::free(impl->message);
  impl->message = buffer;
  impl->line.text = buffer;
  impl->line.has_message = true;
  return 0;
}
// A code outside this table gives null; 11800 gives "Bind failed.%s".
const char *template_of(int code) {
  static const std::map<int, const char *> templates = {
      {11252, "%s"},
      {11747, "Starting TLS."},
      {11784, "Creating LDAP connection options."},
      {11800, "Bind failed.%s"},
      {11802, "Connection to the LDAP server failed.%s"},
      {11803, "StartTLS failed.%s"},
      {13339, "Port 636 or 3269: LDAP over TLS."},
      {90001, "two: %s and %d"},
  };
  auto found = templates.find(code);
  return found == templates.end() ? nullptr : found->second;
}
// Stores a copy, so the caller still has to end the line with line_exit().
int submit(log_line *line) {
  std::lock_guard<std::mutex> lock(guard);
  captured.push_back(reinterpret_cast<log_line_impl *>(line)->line);
  return 0;
}

void *string_malloc(std::size_t size) { return std::malloc(size); }
void string_free(void *p) { std::free(p); }
std::size_t substitutev(char *to, std::size_t n, const char *format,
                        va_list args) {
  // vsnprintf returns the untruncated length: a 20-character text with n = 8 stores 7 characters
  // and a terminator but returns 20. An error counts as 0.
  int length = std::vsnprintf(to, n, format, args);
  return length < 0 ? 0 : static_cast<std::size_t>(length);
}

log_builtins_service log_service = {line_init, line_exit,    item_int,
                                    item_str,  item_message, template_of,
                                    submit};
log_builtins_string_service string_service = {string_malloc, string_free,
                                              substitutev};

int acquire(const char *name, service_handle *out) {
  std::lock_guard<std::mutex> lock(guard);
  if (std::strcmp(name, QUARN_SERVICE_LOG_BUILTINS) == 0 &&
      offer != fake_services::NONE) {
    *out = &log_service;
  } else if (std::strcmp(name, QUARN_SERVICE_LOG_BUILTINS_STRING) == 0 &&
             offer == fake_services::BOTH) {
    *out = &string_service;
  } else {
    *out = nullptr;
    // A refused service leaves the output null and is not counted, so it needs no release.
    return 1;
  }
  ++handles;
  return 0;
}
int acquire_related(const char *name, service_handle, service_handle *out) {
  return acquire(name, out);
}
int release(service_handle) {
  std::lock_guard<std::mutex> lock(guard);
  --handles;
  return 0;
}
registry_service registry = {acquire, acquire_related, release};
// The registry counts as a handle too: holding it and both log services makes three.
registry_service *registry_acquire() {
  std::lock_guard<std::mutex> lock(guard);
  ++handles;
  return &registry;
}
void registry_release(registry_service *) {
  std::lock_guard<std::mutex> lock(guard);
  --handles;
}
registry_bootstrap_service bootstrap = {registry_acquire, registry_release};

// Key and flags are ignored throughout these functions; only host_calloc zeroes what it returns.
void *host_malloc(unsigned int, std::size_t size, int) {
  return std::malloc(size);
}
void *host_realloc(unsigned int, void *p, std::size_t size, int) {
  return std::realloc(p, size);
}
void *host_calloc(unsigned int, std::size_t n, std::size_t size, int) {
  return std::calloc(n, size);
}
void host_free(void *p) { std::free(p); }
void *host_memdup(unsigned int, const void *from, std::size_t length, int) {
  void *p = std::malloc(length);
  if (p != nullptr) std::memcpy(p, from, length);
  return p;
}
char *host_strdup(unsigned int, const char *from, int) { return strdup(from); }
char *host_strndup(unsigned int, const char *from, std::size_t length, int) {
  return strndup(from, length);
}
quarn_malloc_service_t memory = {host_malloc, host_realloc, host_calloc,
                                 host_free,   host_memdup,  host_strdup,
                                 host_strndup};

// Lock instrumentation: every instrument is the same token; waits counted.
struct psi_rwlock *the_rwlock =
    reinterpret_cast<struct psi_rwlock *>(&read_count);
void register_rwlock(const char *, psi_lock_info *info, int count) {
  for (int i = 0; i < count; ++i) *info[i].key = 1;
}
struct psi_rwlock *init_rwlock(psi_key, const void *) {
  return the_rwlock;
}
void destroy_rwlock(struct psi_rwlock *) {}
// Counted at the start of the wait, since the null locker carries nothing for end_wait() to count.
psi_locker *start_rd(struct psi_rwlock *, psi_rwlock_op, const char *,
                     unsigned int) {
  std::lock_guard<std::mutex> lock(guard);
  ++read_count;
  return nullptr;
}
psi_locker *start_wr(struct psi_rwlock *, psi_rwlock_op, const char *,
                     unsigned int) {
  std::lock_guard<std::mutex> lock(guard);
  ++write_count;
  return nullptr;
}
void end_wait(psi_locker *, int) {}
void unlock_rwlock(struct psi_rwlock *) {
  std::lock_guard<std::mutex> lock(guard);
  ++unlock_count;
}
psi_rwlock_service_t rwlock_service = {
    register_rwlock, init_rwlock, destroy_rwlock, start_rd,
    end_wait,        start_wr,    end_wait,       unlock_rwlock};

}  // namespace

// The plug-in's service pointers, which install() points at the fakes: the
// plug-in's edge defines them, or fake_plugin_pointers.cc for a test without
// the edge.
extern "C" {
extern registry_bootstrap_service *plugin_registry_service;
extern quarn_malloc_service_t *quarn_malloc_service;
}

// The host's data symbols, as the host would define them. The lock service
// is in place before any static constructor of the store runs.
extern "C" {
// Initialized with a constant address, hence set before dynamic initialization begins.
psi_rwlock_service_t *psi_rwlock_service = &rwlock_service;
psi_mutex_service_t *psi_mutex_service = nullptr;

// Without a host there is no connection to warn; check callbacks get none.
void push_warning_printf(THD *, int, unsigned int, const char *, ...) {}
// Nor one to run a loadable function for.
THD *_current_thd_noinline(void) { return nullptr; }
security_context *thd_security_context(THD *) { return nullptr; }
}

namespace fake_services {

// Forgets earlier lines but not the lock counters, which run for the whole program; compare them
// before and after a step.
void install(Offer offered) {
  offer = offered;
  plugin_registry_service = &bootstrap;
  quarn_malloc_service = &memory;
  clear_lines();
}

// Captured lines stay readable, and the lock service stays in place.
void uninstall() {
  plugin_registry_service = nullptr;
  quarn_malloc_service = nullptr;
}

// Returns a copy, so callers can walk it while other threads still log.
std::vector<Captured_line> lines() {
  std::lock_guard<std::mutex> lock(guard);
  return captured;
}

void clear_lines() {
  std::lock_guard<std::mutex> lock(guard);
  captured.clear();
}

// Searches the message text only, not the component or code; an empty part matches every line.
std::vector<Captured_line> lines_with(const std::string &part) {
  std::vector<Captured_line> found;
  for (const Captured_line &line : lines())
    if (line.text.find(part) != std::string::npos) found.push_back(line);
  return found;
}

int outstanding_handles() {
  std::lock_guard<std::mutex> lock(guard);
  return handles;
}

long read_waits() {
  std::lock_guard<std::mutex> lock(guard);
  return read_count;
}
long write_waits() {
  std::lock_guard<std::mutex> lock(guard);
  return write_count;
}
long unlocks() {
  std::lock_guard<std::mutex> lock(guard);
  return unlock_count;
}

}  // namespace fake_services
