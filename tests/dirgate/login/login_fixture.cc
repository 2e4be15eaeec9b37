/*
 * Runs the dirgate plug-in inside the test process, with a small imitation of its host around it
 * and a private slapd to log in against. The harness installs tables of host functions through
 * global pointers, stores the system variables, then calls the init, deinit and authenticate
 * functions the plug-in declares. Logged message numbers, mutex counts and startup options are
 * process-wide, so harnesses share them. Options are set after the harness is built and before
 * start(); logins come between start() and stop(). The directory lives in a temporary folder and
 * can be stopped, restarted or frozen to provoke failures.
 */
#include "login_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "config.h"
#include "host/auth.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/sysvar.h"
#include "pool.h"

extern "C" st_plugin _quarn_plugin_declarations_[];

// The host's opaque records, as this test host makes them.
struct log_line {
  int code = 0;
};
struct psi_mutex {
  psi_key key;
};
struct psi_locker {
  bool trylock;
};

namespace {

// ---- host services the plug-in asks for -----------------------------------

std::mutex g_log_mutex;
// Message numbers in the order the lines were submitted. g_log_mutex guards each access, and
// codes() hands out a copy.
std::vector<int> g_codes;


log_line *line_init() { return new log_line; }
void line_exit(log_line *line) { delete line; }
// Keeps the message number and drops every other integer item.
int line_item_set_int(log_line *line, int key, long long value) {
  if (key == QUARN_LOG_ITEM_SQL_ERRCODE) line->code = static_cast<int>(value);
  return 0;
}
int line_item_set_str(log_line *, int, const char *) { return 0; }
// Takes over the buffer and frees it, so the buffer must come from malloc, as string_malloc's do,
// and the caller must not use it afterwards.
int line_item_set_message(log_line *, char *buffer) {
  free(buffer);
  return 0;
}
const char *errmsg_by_errcode(int) { return "%s"; }
// Records the number but leaves the line alive; line_exit deletes it.
int line_submit(log_line *line) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  g_codes.push_back(line->code);
  return 0;
}
void *string_malloc(size_t size) { return malloc(size); }
void string_free(void *p) { free(p); }
size_t substitutev(char *to, size_t n, const char *, va_list) {
  // Only message numbers are checked; the text is not expanded (templates
  // differ in their argument kinds).
  if (n > 0) to[0] = '\0';
  return 0;
}

// The initialisers are positional, here and in the tables below: their order must follow the
// declarations in the host headers.
log_builtins_service g_log_service = {line_init,         line_exit, line_item_set_int,
                                      line_item_set_str, line_item_set_message,
                                      errmsg_by_errcode, line_submit};
log_builtins_string_service g_string_service = {string_malloc, string_free, substitutev};

// Returns 0 and sets the handle for the two log services; any other name gives 1 and leaves the
// handle as it was.
int registry_acquire(const char *name, service_handle *out) {
  if (std::strcmp(name, QUARN_SERVICE_LOG_BUILTINS) == 0) {
    *out = &g_log_service;
    return 0;
  }
  if (std::strcmp(name, QUARN_SERVICE_LOG_BUILTINS_STRING) == 0) {
    *out = &g_string_service;
    return 0;
  }
  return 1;
}
int registry_acquire_related(const char *name, service_handle, service_handle *out) {
  return registry_acquire(name, out);
}
// The handles point at static tables, so there is nothing to release.
int registry_release(service_handle) { return 0; }
registry_service g_registry = {registry_acquire, registry_acquire_related, registry_release};
// The plug-in's way to the log: plugin_registry_service leads to this function, which gives the
// registry, which gives the log services by name.
registry_service *bootstrap_acquire() { return &g_registry; }
void bootstrap_release(registry_service *) {}
registry_bootstrap_service g_bootstrap = {bootstrap_acquire, bootstrap_release};

// The whole table works on the C heap and ignores the key and flag arguments. Strings that
// store_default and assign make with strdup come from the same heap, so host_free may release them
// too.
void *host_malloc(unsigned int, size_t size, int) { return malloc(size); }
void *host_realloc(unsigned int, void *p, size_t size, int) { return realloc(p, size); }
void *host_calloc(unsigned int, size_t n, size_t size, int) { return calloc(n, size); }
void host_free(void *p) { free(p); }
void *host_memdup(unsigned int, const void *from, size_t length, int) {
  void *p = malloc(length);
  if (p != nullptr) std::memcpy(p, from, length);
  return p;
}
char *host_strdup(unsigned int, const char *from, int) { return strdup(from); }
char *host_strndup(unsigned int, const char *from, size_t length, int) {
  return strndup(from, length);
}
quarn_malloc_service_t g_malloc = {host_malloc, host_realloc, host_calloc, host_free,
                                   host_memdup, host_strdup,  host_strndup};

// ---- lock instrumentation: counts the pool's mutexes held ----------------

std::atomic<int> g_mutexes_held{0};
// Mutexes registered under the category "ldap", counted one by one and not per call.
std::atomic<int> g_mutex_registrations{0};
psi_locker g_lock_wait{false};
psi_locker g_try_wait{true};
// Keys start at 100 in every call, so a call with two mutexes hands out 100 and 101, and a second
// call hands out the same numbers again.
void register_mutex(const char *category, psi_lock_info *info, int count) {
  for (int i = 0; i < count; ++i) {
    *info[i].key = static_cast<psi_key>(100 + i);
    if (std::strcmp(category, "ldap") == 0) ++g_mutex_registrations;
  }
}
psi_mutex *init_mutex(psi_key key, const void *) { return new psi_mutex{key}; }
void destroy_mutex(psi_mutex *m) { delete m; }
psi_locker *start_mutex_wait(psi_mutex *, psi_mutex_op op, const char *, unsigned int) {
  return op == PSI_MUTEX_TRYLOCK ? &g_try_wait : &g_lock_wait;
}
// A wait that ended with an error, such as a trylock on a busy mutex, took nothing and is not
// counted. Each success is matched by one unlock, so the count returns to 0 when no instrumented
// mutex is held.
void end_mutex_wait(psi_locker *, int rc) {
  if (rc == 0) ++g_mutexes_held;
}
void unlock_mutex(psi_mutex *) { --g_mutexes_held; }
psi_mutex_service_t g_mutex_service = {register_mutex, init_mutex,     destroy_mutex,
                                       start_mutex_wait, end_mutex_wait, unlock_mutex};

// ---- variables -------------------------------------------------------------

std::map<std::string, std::string> g_startup;

// Walks the plug-in's own list, which ends with a null pointer; an unknown name gives null.
sys_var_decl *find_variable(const std::string &name) {
  for (sys_var_decl **var = dirgate_system_variables; *var != nullptr; ++var)
    if (name == (*var)->name) return *var;
  return nullptr;
}

// Stores the startup option's text, converted to the variable's type, or the declared default if
// there is none. The variable's check and update callbacks are not run here, unlike in assign().
void store_default(sys_var_decl *var) {
  auto option = g_startup.find(var->name);
  const char *text = option != g_startup.end() ? option->second.c_str() : nullptr;
  switch (var->type) {
    // "ON" and "1" are true and any other text is false, "on" included.
    case QUARN_SYSVAR_BOOL:
      *static_cast<bool *>(var->value) =
          text ? (std::strcmp(text, "ON") == 0 || std::strcmp(text, "1") == 0) : var->def_val != 0;
      break;
    case QUARN_SYSVAR_INT:
      *static_cast<int *>(var->value) = text ? std::atoi(text) : static_cast<int>(var->def_val);
      break;
    case QUARN_SYSVAR_UINT:
      *static_cast<unsigned int *>(var->value) =
          text ? static_cast<unsigned int>(std::strtoul(text, nullptr, 10))
               : static_cast<unsigned int>(var->def_val);
      break;
    case QUARN_SYSVAR_STR: {
      char **slot = static_cast<char **>(var->value);
      // The variable gets a heap copy of its own, or null when there is neither an option nor a
      // default string.
      const char *value = text ? text : var->def_str;
      *slot = value ? strdup(value) : nullptr;
      break;
    }
  }
}

struct Text_value {
  // Must stay the first member: the callbacks get a pointer to it and cast it back to the whole
  // Text_value.
  quarn_value base;
  std::string text;
};
// A string is reported whatever the variable's type, so a check that wants a number has to ask for
// the conversion.
int text_value_type(quarn_value *) { return QUARN_VALUE_STRING; }
// The result points into the candidate's own text, not the caller's buffer, and is valid while the
// candidate lives.
const char *text_val_str(quarn_value *v, char *, int *length) {
  Text_value *t = reinterpret_cast<Text_value *>(v);
  *length = static_cast<int>(t->text.size());
  return t->text.c_str();
}
int text_val_int(quarn_value *v, long long *out) {
  *out = std::atoll(reinterpret_cast<Text_value *>(v)->text.c_str());
  return 0;
}
int text_is_unsigned(quarn_value *) { return 0; }

// ---- the client channel ----------------------------------------------------

struct Password_channel {
  // First member for the same reason as in Text_value: read_packet casts the vio pointer back to
  // the channel.
  plugin_vio vio;
  std::string packet;
};
// Every read returns the same whole packet, closing zero byte included: "alice-pass" gives 11, an
// empty password 1.
int read_packet(plugin_vio *vio, unsigned char **buf) {
  Password_channel *channel = reinterpret_cast<Password_channel *>(vio);
  *buf = reinterpret_cast<unsigned char *>(channel->packet.data());
  return static_cast<int>(channel->packet.size());
}
int write_packet(plugin_vio *, const unsigned char *, int) { return 0; }

// Binds to port 0 so that the kernel picks a port, reads its number back and closes the socket so
// that slapd can bind it. Returns 0 if either call fails.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int run(const std::string &command) { return std::system(command.c_str()); }

}  // namespace

psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = &g_mutex_service;

int Plugin_harness::mutexes_held() { return g_mutexes_held.load(); }
int Plugin_harness::mutex_registrations() { return g_mutex_registrations.load(); }

// The host fills these in a real server; the plug-in defines them.
extern "C" registry_bootstrap_service *plugin_registry_service;
extern "C" quarn_malloc_service_t *quarn_malloc_service;

// ---- Local_directory -------------------------------------------------------

Local_directory::Local_directory() {
  // Each failure leaves a text in start_error and returns early. folder_ is set once the folder
  // exists, which tells the destructor whether there is one to remove.
  if (access("/usr/sbin/slapd", X_OK) != 0) {
    start_error = "slapd is not installed (/usr/sbin/slapd)";
    return;
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char folder[] = "/tmp/dirgate-login-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    start_error = "no temporary folder";
    return;
  }
  folder_ = folder;
  port = free_port();
  // Defines the object class that the memberof overlay is told to watch below. The temporary
  // stream is closed at the end of the statement, so the file is complete before slapadd reads it.
  std::ofstream(folder_ + "/test.schema")
      << "objectclass ( 1.3.6.1.4.1.55555.1.1 NAME 'group' SUP top STRUCTURAL\n"
         "  MUST cn MAY ( member $ description ) )\n";
  std::ofstream conf(folder_ + "/slapd.conf");
  conf << "include /etc/ldap/schema/core.schema\n"
          "include /etc/ldap/schema/cosine.schema\n"
          "include /etc/ldap/schema/inetorgperson.schema\n"
          "include /etc/ldap/schema/nis.schema\n"
          "include " << folder_ << "/test.schema\n"
          "modulepath /usr/lib/ldap\n"
          "moduleload back_mdb\n"
          "moduleload memberof\n"
          "pidfile " << folder_ << "/slapd.pid\n"
          "database mdb\n"
          "maxsize 33554432\n"
          "suffix \"" << base_dn << "\"\n"
          "rootdn \"" << root_dn << "\"\n"
          "rootpw " << root_password << "\n"
          "directory " << folder_ << "/db\n"
          "index objectClass eq\n"
          "overlay memberof\n"
          "memberof-group-oc group\n"
          "memberof-member-ad member\n"
          "memberof-memberof-ad memberOf\n";
  // Flushes the configuration to disk before slapadd, another process, reads it.
  conf.close();
  // The mdb backend does not create its directory, so it must exist before slapadd runs.
  run("mkdir -p " + folder_ + "/db");
  std::ofstream(folder_ + "/base.ldif")
      << "dn: " << base_dn << "\nobjectClass: dcObject\nobjectClass: organization\n"
      << "dc: example\no: Example\n";
  // Writes the top entry straight into the database files, so it is done before slapd opens them.
  if (run("slapadd -q -f " + folder_ + "/slapd.conf -l " + folder_ + "/base.ldif >" + folder_ +
          "/slapadd.log 2>&1") != 0) {
    start_error = "slapadd failed, see " + folder_ + "/slapadd.log";
    return;
  }
  if (!start()) {
    start_error = "slapd did not start, see " + folder_ + "/slapd.log";
    return;
  }
  // Loaded through the server, so that memberOf is maintained.
  if (run("ldapadd -x -H ldap://127.0.0.1:" + std::to_string(port) + " -D '" + root_dn +
          "' -w " + root_password + " -f " + DIRGATE_EXAMPLES_DIR "/directory.ldif >" +
          folder_ + "/ldapadd.log 2>&1") != 0)
  {
    // The tool's output goes into start_error. slapd keeps running in this case, until the
    // destructor stops it.
    std::ifstream log(folder_ + "/ldapadd.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    start_error = "loading the directory failed: " + text;
  }
}

Local_directory::~Local_directory() {
  // slapd has to be gone before its folder is removed.
  stop();
  if (!folder_.empty()) run("rm -rf '" + folder_ + "'");
}

// Does nothing if slapd already runs. A restart uses the same port, configuration and database, so
// entries and URLs stay valid.
bool Local_directory::start() {
  if (pid_ > 0) return true;
  std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
  std::string conf = folder_ + "/slapd.conf";
  std::string log = folder_ + "/slapd.log";
  pid_t child = fork();
  if (child == 0) {
    // Append mode keeps the log of earlier runs across a restart.
    FILE *out = freopen(log.c_str(), "a", stderr);
    (void)out;
    // With -d, even at level 0, slapd stays in the foreground, so the forked child is the server
    // itself and pid_ is the process to signal.
    execl("/usr/sbin/slapd", "slapd", "-d", "0", "-h", url.c_str(), "-f", conf.c_str(),
          static_cast<char *>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  if (child < 0) return false;
  pid_ = child;
  if (wait_ready()) return true;
  stop();
  return false;
}

bool Local_directory::wait_ready() {
  // Reads the root entry anonymously, which shows that slapd answers without needing any data or
  // password.
  std::string probe = "ldapsearch -x -H ldap://127.0.0.1:" + std::to_string(port) +
                      " -b '' -s base -l 2 >/dev/null 2>&1";
  // Up to 100 probes with a pause of 100 ms after each, so about ten seconds plus the time the
  // probes take.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    // A child that has exited, for instance over a bad configuration, is reaped here and ends the
    // wait at once. Clearing pid_ turns the stop() that follows in start() into a no-op.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (run(probe) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Local_directory::stop() {
  if (pid_ <= 0) return;
  // A frozen process would keep SIGTERM pending, so it is woken first.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int status = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After about ten seconds without an exit it is killed; the blocking waitpid then reaps it, so
  // that no zombie remains.
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The kernel still completes TCP connections to the listening socket of a stopped process, so
// clients connect and then wait for an answer until they time out.
void Local_directory::freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}
void Local_directory::thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

// ---- Plugin_harness --------------------------------------------------------

Plugin_harness::Plugin_harness() {
  // Options left by an earlier harness in this process are forgotten. The logged codes are not;
  // clear_log() does that.
  g_startup.clear();
  plugin_registry_service = &g_bootstrap;
  quarn_malloc_service = &g_malloc;
}

Plugin_harness::~Plugin_harness() { stop(); }

void Plugin_harness::set_startup_option(const std::string &name, const std::string &value) {
  g_startup[name] = value;
}

// The variables are stored before init runs, so it finds them filled. Every start puts the startup
// values back over anything assigned since. If init fails, started_ stays false and stop() will
// not call deinit.
bool Plugin_harness::start() {
  for (sys_var_decl **var = dirgate_system_variables; *var != nullptr; ++var)
    store_default(*var);
  started_ = _quarn_plugin_declarations_[0].init(nullptr) == 0;
  return started_;
}

void Plugin_harness::stop() {
  if (!started_) return;
  _quarn_plugin_declarations_[0].deinit(nullptr);
  started_ = false;
}

// Follows the host's order for an assignment: convert the text, let check accept or refuse it,
// then update. False means an unknown name or a refused value, and the stored value is not touched
// here.
bool Plugin_harness::assign(const std::string &name, const std::string &value) {
  sys_var_decl *var = find_variable(name);
  if (var == nullptr) return false;
  union {
    bool b;
    int i;
    unsigned int u;
    char *s;
  } save{};
  switch (var->type) {
    case QUARN_SYSVAR_BOOL: save.b = value == "ON" || value == "1"; break;
    case QUARN_SYSVAR_INT: save.i = std::atoi(value.c_str()); break;
    case QUARN_SYSVAR_UINT: save.u = static_cast<unsigned int>(std::strtoul(value.c_str(), nullptr, 10)); break;
    case QUARN_SYSVAR_STR: save.s = strdup(value.c_str()); break;
  }
  if (var->check != nullptr) {
    // The check sees both the raw text, through the candidate, and the converted value in save,
    // which it may replace before the update reads it.
    Text_value candidate{{text_value_type, text_val_str, text_val_int, text_is_unsigned}, value};
    if (var->check(nullptr, var, &save, &candidate.base) != 0) return false;
  }
  if (var->update != nullptr) {
    var->update(nullptr, var, var->value, &save);
  } else {
    std::memcpy(var->value, &save, var->type == QUARN_SYSVAR_STR ? sizeof(char *) : sizeof(int));
  }
  return true;
}

// An unknown name, a variable that is not a string and a null string all read as empty.
std::string Plugin_harness::read_variable(const std::string &name) {
  sys_var_decl *var = find_variable(name);
  if (var == nullptr || var->type != QUARN_SYSVAR_STR) return std::string();
  char *text = *static_cast<char **>(var->value);
  return text ? text : "";
}

Login_outcome Plugin_harness::login(const std::string &user, const std::string &password,
                                    const std::string &auth_string) {
  Password_channel channel{{read_packet, write_packet}, password};
  // The client protocol sends the password with its closing zero byte, so an empty password still
  // makes a packet of one byte.
  channel.packet.push_back('\0');
  auth_info info{};
  info.user_name = user.c_str();
  info.auth_string = auth_string.c_str();
  info.auth_string_length = static_cast<unsigned int>(auth_string.size());
  // Starts out as the login name, so the outcome shows that name unless the plug-in writes another
  // account here.
  std::snprintf(info.authenticated_as, sizeof info.authenticated_as, "%s", user.c_str());
  info.host_or_ip = "127.0.0.1";
  auto *descriptor = static_cast<st_auth_descriptor *>(_quarn_plugin_declarations_[0].info);
  Login_outcome outcome;
  outcome.accepted = descriptor->authenticate_user(&channel.vio, &info) == QUARN_AUTH_ACCEPT;
  outcome.authenticated_as = info.authenticated_as;
  outcome.external_user = info.external_user;
  outcome.password_used = info.password_used;
  return outcome;
}

std::vector<int> Plugin_harness::codes() {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  return g_codes;
}

int Plugin_harness::count(int code) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  int n = 0;
  for (int c : g_codes) n += c == code;
  return n;
}

void Plugin_harness::clear_log() {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  g_codes.clear();
}

// get_connection_pool returns true on failure; -1 then sets a missing pool apart from one with no
// connections. The two functions below do the same.
long long Plugin_harness::live_count() {
  Ldap_connection_pool *pool = nullptr;
  if (get_connection_pool(&pool)) return -1;
  return pool->get_live_count();
}

long long Plugin_harness::idle_count() {
  Ldap_connection_pool *pool = nullptr;
  if (get_connection_pool(&pool)) return -1;
  return static_cast<long long>(pool->get_idle_count());
}

int Plugin_harness::pool_state() {
  Ldap_connection_pool *pool = nullptr;
  if (get_connection_pool(&pool)) return -1;
  return pool->get_state();
}
