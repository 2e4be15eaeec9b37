// host_sample.so: a small plug-in library that exercises every part of the
// stand-in host's interface, built only for the host's own tests.
//
// Plug-in "host_sample" (daemon), variables (published as host_sample_*):
//   flag      bool, default OFF
//   level     int, default 3, range 1..6
//   size      unsigned int, default 10, range 0..100, steps of 5
//   label     string (host memory), default "alpha"; the update stores the
//             value with "!" appended, made with the host memory service
//   guarded   string, default null; the check refuses the text "bad"
//   fixed     int, read-only, default 7
// Its init writes log line 11252 "sample started" (log_message) and a 13987
// line built through the builtins services; deinit writes "sample stopped".
// Status variables (declared out of name order):
//   host_sample_init_level  LONGLONG  the level variable when init ran
//   host_sample_greeting    TEXT      "hello"
//   host_sample_nothing     TEXT      null: the empty text
//   host_sample_echo_rows   FUNC      rows sample_echo has run (a number)
//   host_sample_level_text  FUNC      "level N", N the level variable now
//   host_sample_super       FUNC      1 when the session reading has SUPER
//   host_sample_full        FUNC      4096 'x' filling the buffer, no zero
//   host_sample_broken      FUNC      fails
//
// Plug-in "host_sample_auth" (authentication): accepts the password
// "secret"; authenticated_as becomes the account's authentication string
// when it has one; external_user is "ext:" and the login name. CREATE USER
// with the text "refuse" fails in generate, "invalid" in validate. Status
// variable host_sample_auth_accepted (FUNC): logins it accepted.
//
// Plug-ins the host must refuse for their status variables (daemons):
//   host_sample_clash      declares host_sample_greeting again, after a
//                          system variable host_sample_clash_probe
//   host_sample_untyped    a status variable of type 0
//   host_sample_valueless  a LONGLONG status variable without a value
//
// Loadable functions:
//   sample_echo(x [, ...]) STRING  x; "!null" gives NULL, "!error" an error,
//       "!long" 32 bytes while max_length is 16; the result has x's
//       character set; init refuses without arguments.
//   sample_add(a, b) INTEGER       a + b; init refuses other than two ints.
//   sample_stat(name) INTEGER      a counter: "echo_rows", "inits",
//       "deinits", "const_at_init" (constant arguments seen by init),
//       "installed" (1 while host_sample is initialised).
//   sample_warn() STRING           pushes warning 1287 at init; "ok".
//   sample_super() INTEGER         1 when the session has SUPER.
//   sample_canary() STRING         4 bytes of the host's buffer, unwritten.
//   sample_locks() INTEGER         one read, one write and one try wait on
//       the instrumented lock "sample_lock", each unlocked; returns 0.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/auth.h"
#include "host/connection.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/status.h"
#include "host/sysvar.h"
#include "host/udf.h"

// Both pointers are exported under unmangled names so that they can be found by name once the
// library is loaded. They start null and the code below calls through them unchecked, so they must
// be filled before the plug-in's init, the label update or sample_echo's init runs.
extern "C" QUARN_EXPORT registry_bootstrap_service *plugin_registry_service;
extern "C" QUARN_EXPORT quarn_malloc_service_t *quarn_malloc_service;
registry_bootstrap_service *plugin_registry_service = nullptr;
quarn_malloc_service_t *quarn_malloc_service = nullptr;

namespace {

std::atomic<long> echo_rows{0}, inits{0}, deinits{0}, const_at_init{0};
std::atomic<long> accepted_logins{0};
std::atomic<bool> installed{false};
long long init_level = 0;  // written by init, which no SHOW runs beside

// An instrumented lock made while the library loads.
struct Sample_lock {
  psi_key key = 0;
  psi_rwlock *instrument = nullptr;
  // Runs as a static constructor during loading, before any plug-in init, so psi_rwlock_service
  // must already be usable by then. Registration comes first because it fills in key through the
  // info record, and init_rwlock needs that key.
  Sample_lock() {
    psi_lock_info info = {&key, "sample_lock", 0, ""};
    psi_rwlock_service->register_rwlock("sample", &info, 1);
    instrument = psi_rwlock_service->init_rwlock(key, this);
  }
  // Runs when the library is unloaded or the process ends, not when the plug-in is uninstalled,
  // because the lock belongs to the library.
  ~Sample_lock() { psi_rwlock_service->destroy_rwlock(instrument); }
} sample_lock;

// The zeros and nulls here are not the defaults. Those stand in the declarations below, and the
// host writes them, or a startup option, into these variables at install: fixed_value goes from 0
// to 7.
bool flag_value = false;
int level_value = 0;
unsigned int size_value = 0;
char *label_value = nullptr;
char *guarded_value = nullptr;
int fixed_value = 0;

// Takes over the new string found in save, frees it and stores a marked copy, so 'gamma' is shown
// as "gamma!". The replaced string is not freed here; the allocation balance checked in
// host_test.cc relies on the host for that. A startup option does not pass through here: the test
// expects "beta" without the mark.
void label_update(THD *, sys_var_decl *, void *var_ptr, const void *save) {
  char *given = *static_cast<char *const *>(save);
  // Setting the variable to NULL stores null; there is nothing to mark or to free.
  if (given == nullptr) {
    *static_cast<char **>(var_ptr) = nullptr;
    return;
  }
  // The text is copied before given is freed, since it is read from that block.
  std::string marked = std::string(given) + "!";
  quarn_malloc_service->free(given);
  *static_cast<char **>(var_ptr) =
      quarn_malloc_service->strdup(0, marked.c_str(), QUARN_MY_WME);
}

// Returning 1 refuses the assignment and leaves save unwritten, so the variable keeps its value.
// The comparison is exact, so "BAD" would pass, and a null text is accepted, which lets the
// variable be set to NULL.
int guarded_check(THD *, sys_var_decl *, void *save, quarn_value *value) {
  char buffer[64];
  int length = sizeof buffer;
  const char *text = value->val_str(value, buffer, &length);
  if (text != nullptr && std::strcmp(text, "bad") == 0) return 1;
  *static_cast<const char **>(save) = text;
  return 0;
}

sys_var_decl flag_var = {QUARN_SYSVAR_BOOL,
                         QUARN_SYSVAR_OPCMDARG,
                         "flag",
                         "a flag",
                         nullptr,
                         nullptr,
                         &flag_value,
                         nullptr,
                         0,
                         0,
                         1,
                         1};
// The last four numbers are default, minimum, maximum and step: 3, 1, 6 and 1.
sys_var_decl level_var = {
    QUARN_SYSVAR_INT, 0,       "level", "a level", nullptr, nullptr,
    &level_value,     nullptr, 3,       1,         6,       1};
// With a step of 5 from 0 to 100, 15 is taken, while 12 is refused and not rounded to a multiple.
sys_var_decl size_var = {
    QUARN_SYSVAR_UINT, 0,       "size", "a size", nullptr, nullptr,
    &size_value,       nullptr, 10,     0,        100,     5};
// The default of a string stands in its own slot before the four numbers, which a string does not
// use. QUARN_SYSVAR_MEMALLOC matters here because label_update frees the string it is given with
// the host memory service.
sys_var_decl label_var = {QUARN_SYSVAR_STR,
                          QUARN_SYSVAR_MEMALLOC,
                          "label",
                          "a label",
                          nullptr,
                          label_update,
                          &label_value,
                          "alpha",
                          0,
                          0,
                          0,
                          1};
// Has a check but no update function, so the host itself stores the text that guarded_check left
// in save. The null default shows up as a NULL value.
sys_var_decl guarded_var = {QUARN_SYSVAR_STR,
                            QUARN_SYSVAR_MEMALLOC,
                            "guarded",
                            "checked text",
                            guarded_check,
                            nullptr,
                            &guarded_value,
                            nullptr,
                            0,
                            0,
                            0,
                            1};
// QUARN_SYSVAR_READONLY makes SET fail even for a value inside the range, such as 1.
sys_var_decl fixed_var = {QUARN_SYSVAR_INT,
                          QUARN_SYSVAR_READONLY,
                          "fixed",
                          "read-only",
                          nullptr,
                          nullptr,
                          &fixed_value,
                          nullptr,
                          7,
                          0,
                          100,
                          1};
// The list ends with a null pointer, so a new variable must be added before it.
sys_var_decl *variables[] = {&flag_var,    &level_var, &size_var, &label_var,
                             &guarded_var, &fixed_var, nullptr};

// Writes one warning through the registry's log services. If either service can't be had, no line
// is written, and whatever was acquired is still given back at the end.
void builtins_line(const char *doing) {
  registry_service *registry = plugin_registry_service->acquire();
  service_handle builtins = nullptr, strings = nullptr;
  // When the first acquire fails the second is not tried, so strings stays null. The releases
  // below test each handle for that reason.
  if (registry->acquire(QUARN_SERVICE_LOG_BUILTINS, &builtins) == 0 &&
      registry->acquire(QUARN_SERVICE_LOG_BUILTINS_STRING, &strings) == 0) {
    auto *b = static_cast<log_builtins_service *>(builtins);
    auto *s = static_cast<log_builtins_string_service *>(strings);
    log_line *line = b->line_init();
    b->line_item_set_int(line, QUARN_LOG_ITEM_PRIORITY, QUARN_LOG_PRIO_WARNING);
    b->line_item_set_int(line, QUARN_LOG_ITEM_SQL_ERRCODE, 13987);
    b->line_item_set_str(line, QUARN_LOG_ITEM_COMPONENT, "plugin:host_sample");
    char *buffer = static_cast<char *>(s->malloc(256));
    const char *format = b->errmsg_by_errcode(13987);
    // substitutev takes a va_list, which only a variadic function can make, hence this small
    // wrapper. The arguments passed to it must match the placeholders of the host's message for
    // 13987.
    auto substitute = [&](const char *fmt, ...) {
      va_list args;
      va_start(args, fmt);
      s->substitutev(buffer, 256, fmt, args);
      va_end(args);
    };
    // For "initializing" the text becomes "Error initializing plug-in 'host_sample': just
    // testing".
    substitute(format, doing, "host_sample", "just testing");
    // Once the message is set, the buffer belongs to the line and must not be freed here. Only a
    // refused one is still ours to free.
    if (b->line_item_set_message(line, buffer) != 0) s->free(buffer);
    b->line_submit(line);
    b->line_exit(line);
  }
  if (builtins) registry->release(builtins);
  if (strings) registry->release(strings);
  // The registry goes last, because the two service handles are released through it.
  plugin_registry_service->release(registry);
}

int sample_init(void *) {
  log_message(QUARN_LOG_TYPE_ERROR, QUARN_LOG_ITEM_PRIORITY,
              (int)QUARN_LOG_PRIO_INFORMATION, QUARN_LOG_ITEM_SQL_ERRCODE,
              11252, QUARN_LOG_ITEM_COMPONENT, "plugin:host_sample",
              QUARN_LOG_ITEM_SRC_LINE, (int)__LINE__, QUARN_LOG_ITEM_SRC_FILE,
              "sample_plugin.cc", QUARN_LOG_ITEM_MESSAGE, ER_DEFAULT(11252),
              "sample started");
  builtins_line("initializing");
  init_level = level_value;
  installed = true;
  return 0;
}

int sample_deinit(void *) {
  installed = false;
  // Gives neither component nor source, unlike the line written at start, and uses its own "%s" in
  // place of the host's message format.
  log_message(QUARN_LOG_TYPE_ERROR, QUARN_LOG_ITEM_PRIORITY,
              (int)QUARN_LOG_PRIO_INFORMATION, QUARN_LOG_ITEM_SQL_ERRCODE,
              11252, QUARN_LOG_ITEM_MESSAGE, "%s", "sample stopped");
  return 0;
}

int authenticate(plugin_vio *vio, auth_info *info) {
  unsigned char *packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < 0) return QUARN_AUTH_REJECT;
  info->password_used = 1;
  std::string password(
      reinterpret_cast<char *>(packet),
      strnlen(reinterpret_cast<char *>(packet), static_cast<size_t>(length)));
  if (password != "secret") return QUARN_AUTH_REJECT;
  ++accepted_logins;
  if (info->auth_string_length > 0) {
    std::string as(info->auth_string, info->auth_string_length);
    std::snprintf(info->authenticated_as, sizeof info->authenticated_as, "%s",
                  as.c_str());
  }
  std::snprintf(info->external_user, sizeof info->external_user, "ext:%s",
                info->user_name);
  return QUARN_AUTH_ACCEPT;
}

// Stores the text of CREATE USER unchanged as the authentication string. outlen holds the room in
// out on entry and the number of bytes written on return; no closing zero is added. Returning 1
// refuses the account.
int generate(char *out, unsigned int *outlen, const char *in,
             unsigned int inlen) {
  if (inlen == 6 && std::memcmp(in, "refuse", 6) == 0) return 1;
  if (*outlen < inlen) return 1;
  std::memcpy(out, in, inlen);
  *outlen = inlen;
  return 0;
}

// Gets the string by length, so only exactly "invalid" is refused, with 1; every other string
// passes.
int validate(char *const buf, unsigned int length) {
  return length == 7 && std::memcmp(buf, "invalid", 7) == 0 ? 1 : 0;
}

// The plug-in uses no salt, so it reports a length of 0 and leaves the salt buffer unwritten.
int set_salt(const char *, unsigned int, unsigned char *,
             unsigned char *salt_len) {
  *salt_len = 0;
  return 0;
}

st_auth_descriptor auth_descriptor = {QUARN_AUTH_INTERFACE_VERSION,
                                      "quarn_clear_password",
                                      authenticate,
                                      generate,
                                      validate,
                                      set_salt,
                                      0,
                                      nullptr};
int daemon_descriptor = 1;

// A number written into the host's buffer, as a status function does.
int shown_number(status_var_decl *shown, char *buffer, long long number) {
  *reinterpret_cast<long long *>(buffer) = number;
  shown->type = QUARN_STATUS_LONGLONG;
  shown->value = buffer;
  return 0;
}

int show_echo_rows(THD *, status_var_decl *shown, char *buffer) {
  return shown_number(shown, buffer, echo_rows.load());
}

int show_level_text(THD *, status_var_decl *shown, char *buffer) {
  std::snprintf(buffer, QUARN_STATUS_BUFFER_SIZE, "level %d", level_value);
  shown->type = QUARN_STATUS_TEXT;
  shown->value = buffer;
  return 0;
}

int show_super(THD *thd, status_var_decl *shown, char *buffer) {
  security_context *context = thd_security_context(thd);
  return shown_number(
      shown, buffer,
      context != nullptr && (context->global_access & QUARN_SUPER_ACL) ? 1 : 0);
}

int show_full(THD *, status_var_decl *shown, char *buffer) {
  std::memset(buffer, 'x', QUARN_STATUS_BUFFER_SIZE);
  shown->type = QUARN_STATUS_TEXT;
  shown->value = buffer;
  return 0;
}

int show_broken(THD *, status_var_decl *shown, char *buffer) {
  std::snprintf(buffer, QUARN_STATUS_BUFFER_SIZE, "half-written");
  shown->type = QUARN_STATUS_TEXT;
  shown->value = buffer;
  return 1;
}

int show_accepted(THD *, status_var_decl *shown, char *buffer) {
  return shown_number(shown, buffer, accepted_logins.load());
}

char greeting[] = "hello";

status_var_decl status_variables[] = {
    {"host_sample_init_level", &init_level, QUARN_STATUS_LONGLONG},
    {"host_sample_greeting", greeting, QUARN_STATUS_TEXT},
    {"host_sample_nothing", nullptr, QUARN_STATUS_TEXT},
    {"host_sample_level_text", reinterpret_cast<void *>(show_level_text),
     QUARN_STATUS_FUNC},
    {"host_sample_echo_rows", reinterpret_cast<void *>(show_echo_rows),
     QUARN_STATUS_FUNC},
    {"host_sample_super", reinterpret_cast<void *>(show_super),
     QUARN_STATUS_FUNC},
    {"host_sample_full", reinterpret_cast<void *>(show_full),
     QUARN_STATUS_FUNC},
    {"host_sample_broken", reinterpret_cast<void *>(show_broken),
     QUARN_STATUS_FUNC},
    {nullptr, nullptr, 0}};

status_var_decl auth_status_variables[] = {
    {"host_sample_auth_accepted", reinterpret_cast<void *>(show_accepted),
     QUARN_STATUS_FUNC},
    {nullptr, nullptr, 0}};

// The refused declarations' status variables and the one system variable
// whose publication a refusal must undo.
int probe_value = 0;
sys_var_decl probe_var = {
    QUARN_SYSVAR_INT, 0,       "probe", "undone", nullptr, nullptr,
    &probe_value,     nullptr, 1,       0,        9,       1};
sys_var_decl *probe_variables[] = {&probe_var, nullptr};
long long unused_number = 0;
status_var_decl clash_status[] = {
    {"host_sample_clash_own", &unused_number, QUARN_STATUS_LONGLONG},
    {"HOST_SAMPLE_GREETING", greeting, QUARN_STATUS_TEXT},
    {nullptr, nullptr, 0}};
status_var_decl untyped_status[] = {
    {"host_sample_untyped_x", &unused_number, 0}, {nullptr, nullptr, 0}};
status_var_decl valueless_status[] = {
    {"host_sample_valueless_x", nullptr, QUARN_STATUS_LONGLONG},
    {nullptr, nullptr, 0}};

}  // namespace

QUARN_DECLARE_PLUGIN_EXPORTS(6);
st_plugin _quarn_plugin_declarations_[6] = {
    {QUARN_DAEMON_PLUGIN, &daemon_descriptor, "host_sample", "quarn",
     "host test plug-in", QUARN_LICENSE_PROPRIETARY, sample_init, nullptr,
     sample_deinit, 0x0102, status_variables, variables, nullptr, 0},
    {QUARN_AUTHENTICATION_PLUGIN, &auth_descriptor, "host_sample_auth", "quarn",
     "test logins", QUARN_LICENSE_PROPRIETARY, nullptr, nullptr, nullptr,
     0x0100, auth_status_variables, nullptr, nullptr, 0},
    {QUARN_DAEMON_PLUGIN, &daemon_descriptor, "host_sample_clash", "quarn",
     "refused", QUARN_LICENSE_PROPRIETARY, nullptr, nullptr, nullptr, 0x0100,
     clash_status, probe_variables, nullptr, 0},
    {QUARN_DAEMON_PLUGIN, &daemon_descriptor, "host_sample_untyped", "quarn",
     "refused", QUARN_LICENSE_PROPRIETARY, nullptr, nullptr, nullptr, 0x0100,
     untyped_status, nullptr, nullptr, 0},
    {QUARN_DAEMON_PLUGIN, &daemon_descriptor, "host_sample_valueless", "quarn",
     "refused", QUARN_LICENSE_PROPRIETARY, nullptr, nullptr, nullptr, 0x0100,
     valueless_status, nullptr, nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};

extern "C" {

// Counts itself before checking the arguments, so a refused call raises inits with no matching
// deinit. Returning true fails the statement with the text left in message.
QUARN_EXPORT bool sample_echo_init(udf_init *initid, udf_args *args,
                                   char *message) {
  ++inits;
  if (args->arg_count == 0) {
    std::snprintf(message, QUARN_UDF_MESSAGE_SIZE,
                  "SAMPLE_ECHO needs an argument");
    return true;
  }
  // At init an argument has a value only when it is constant. A column is still null here and is
  // not counted, and neither is a constant NULL.
  if (args->args[0] != nullptr) ++const_at_init;
  initid->max_length = 16;
  // The result has the first argument's character set.
  registry_service *registry = plugin_registry_service->acquire();
  service_handle handle = nullptr;
  bool failed = registry->acquire(QUARN_SERVICE_UDF_METADATA, &handle) != 0;
  if (!failed) {
    auto *metadata = static_cast<udf_metadata_service *>(handle);
    void *charset = nullptr;
    // If the argument's character set can't be read, the result's is not touched, and the call
    // fails with the "no charset" message.
    failed = metadata->argument_get(args, "charset", 0, &charset) != 0 ||
             metadata->result_set(initid, "charset", charset) != 0;
    registry->release(handle);
  }
  plugin_registry_service->release(registry);
  if (failed)
    std::snprintf(message, QUARN_UDF_MESSAGE_SIZE, "SAMPLE_ECHO: no charset");
  return failed;
}

// Returns the first argument as text. The row is counted before anything else, so calls that end
// in NULL or an error count too.
QUARN_EXPORT char *sample_echo(udf_init *, udf_args *args, char *result,
                               unsigned long *length, unsigned char *is_null,
                               unsigned char *error) {
  ++echo_rows;
  if (args->args[0] == nullptr) {
    *is_null = 1;
    return nullptr;
  }
  std::string value;
  // An integer argument arrives as a pointer to a long long and is turned into digits: 2 becomes
  // "2". A string is taken by its length, not up to a zero byte.
  if (args->arg_type[0] == QUARN_INT_RESULT)
    value = std::to_string(*reinterpret_cast<long long *>(args->args[0]));
  else
    value.assign(args->args[0], args->lengths[0]);
  if (value == "!null") {
    *is_null = 1;
    return nullptr;
  }
  if (value == "!error") {
    *error = 1;
    return nullptr;
  }
  // 32 bytes are more than the maximum length of 16 declared at init, which the host reports as an
  // error after the call.
  if (value == "!long") value = std::string(32, 'L');
  *length = value.copy(result, value.size());
  return result;
}

// Nothing was allocated at init, so there is only the call to count. Tests compare this with inits
// to see that every accepted init is followed by a deinit.
QUARN_EXPORT void sample_echo_deinit(udf_init *) { ++deinits; }

QUARN_EXPORT bool sample_add_init(udf_init *, udf_args *args, char *message) {
  // Types are checked as given, without conversion, so the quoted '1' is a string and is refused.
  if (args->arg_count != 2 || args->arg_type[0] != QUARN_INT_RESULT ||
      args->arg_type[1] != QUARN_INT_RESULT) {
    std::snprintf(message, QUARN_UDF_MESSAGE_SIZE,
                  "SAMPLE_ADD wants two integers");
    return true;
  }
  return false;
}

QUARN_EXPORT long long sample_add(udf_init *, udf_args *args,
                                  unsigned char *is_null, unsigned char *) {
  // The types are known from init, but a value can still be null in a row; NULL plus anything
  // gives NULL.
  if (args->args[0] == nullptr || args->args[1] == nullptr) {
    *is_null = 1;
    return 0;
  }
  return *reinterpret_cast<long long *>(args->args[0]) +
         *reinterpret_cast<long long *>(args->args[1]);
}

QUARN_EXPORT bool sample_stat_init(udf_init *initid, udf_args *args,
                                   char *message) {
  if (args->arg_count != 1 || args->arg_type[0] != QUARN_STRING_RESULT) {
    std::snprintf(message, QUARN_UDF_MESSAGE_SIZE,
                  "SAMPLE_STAT wants a counter name");
    return true;
  }
  // The counter's name is usually a constant, yet the result changes between calls, so the call
  // must not be treated as constant.
  initid->const_item = false;
  return false;
}

QUARN_EXPORT long long sample_stat(udf_init *, udf_args *args,
                                   unsigned char *is_null, unsigned char *) {
  // A null name becomes an empty one, which fits no counter and gives NULL, as any unknown name
  // does.
  std::string name =
      args->args[0] ? std::string(args->args[0], args->lengths[0]) : "";
  if (name == "echo_rows") return echo_rows;
  if (name == "inits") return inits;
  if (name == "deinits") return deinits;
  if (name == "const_at_init") return const_at_init;
  if (name == "installed") return installed ? 1 : 0;
  *is_null = 1;
  return 0;
}

QUARN_EXPORT bool sample_warn_init(udf_init *, udf_args *, char *) {
  THD *thd = _current_thd_noinline();
  // Pushed here and not in the row function, so a statement over many rows still gets one warning
  // per call written in it. The two names fill the message's placeholders: the deprecated
  // function, then its replacement.
  push_warning_printf(thd, QUARN_WARN_LEVEL_WARN,
                      QUARN_ER_WARN_DEPRECATED_SYNTAX,
                      ER_THD(thd, QUARN_ER_WARN_DEPRECATED_SYNTAX),
                      "sample_warn", "sample_echo");
  return false;
}

QUARN_EXPORT char *sample_warn(udf_init *, udf_args *, char *result,
                               unsigned long *length, unsigned char *,
                               unsigned char *) {
  *length = std::string_view("ok").copy(result, 2);
  return result;
}

QUARN_EXPORT bool sample_super_init(udf_init *initid, udf_args *, char *) {
  // Without arguments the call would look constant, but its result depends on a privilege that
  // GRANT and REVOKE can change.
  initid->const_item = false;
  return false;
}

QUARN_EXPORT long long sample_super(udf_init *, udf_args *, unsigned char *,
                                    unsigned char *) {
  // A session without a security context counts as lacking SUPER. The bit test is reduced to 1 or
  // 0.
  security_context *context = thd_security_context(_current_thd_noinline());
  return context != nullptr && (context->global_access & QUARN_SUPER_ACL) ? 1
                                                                          : 0;
}

QUARN_EXPORT bool sample_canary_init(udf_init *, udf_args *, char *) {
  return false;
}

// Returns the host's buffer with a length of 4 and deliberately writes nothing to it, so the
// caller sees what the host had put there.
QUARN_EXPORT char *sample_canary(udf_init *, udf_args *, char *result,
                                 unsigned long *length, unsigned char *,
                                 unsigned char *) {
  *length = 4;
  return result;
}

QUARN_EXPORT bool sample_locks_init(udf_init *, udf_args *, char *) {
  return false;
}

// Takes no real lock; it only reports lock events to the host, which counts them. Each start hands
// its result straight to the matching end, with 0 as the outcome, and an unlock follows so that no
// lock stays held.
QUARN_EXPORT long long sample_locks(udf_init *, udf_args *, unsigned char *,
                                    unsigned char *) {
  psi_rwlock_service_t *s = psi_rwlock_service;
  s->end_rwlock_rdwait(
      s->start_rwlock_rdwait(sample_lock.instrument, PSI_RWLOCK_READLOCK,
                             __FILE__, __LINE__),
      0);
  s->unlock_rwlock(sample_lock.instrument);
  s->end_rwlock_wrwait(
      s->start_rwlock_wrwait(sample_lock.instrument, PSI_RWLOCK_WRITELOCK,
                             __FILE__, __LINE__),
      0);
  s->unlock_rwlock(sample_lock.instrument);
  // Uses the same pair of calls as the write lock. Only the operation PSI_RWLOCK_TRYWRITELOCK
  // makes the host count it as a try wait.
  s->end_rwlock_wrwait(
      s->start_rwlock_wrwait(sample_lock.instrument, PSI_RWLOCK_TRYWRITELOCK,
                             __FILE__, __LINE__),
      0);
  s->unlock_rwlock(sample_lock.instrument);
  return 0;
}

}  // extern "C"
