/* The configuration store of dirgate and the system variables that feed it.
 *
 * Ldap_config holds everything an administrator configures. There is one
 * instance, g_ldap_config, constructed when the library loads; the plug-in's
 * start fills it from the variables (load_from_variables) and every later
 * assignment of a variable reaches it through the variable's update callback.
 * Everything else in dirgate reads its settings from the store, never from
 * the variables.
 *
 * Locking: LOCK_option guards every other field. The setters and the
 * single-field getters take it for writing around their own access; readers
 * that copy several fields at once hold a Config_read_guard while they copy.
 * load_from_variables runs before any other thread can use the store and
 * writes without the lock.
 *
 * Text fields hold at most 1023 bytes and a terminating zero; a longer value
 * is cut in the store (the variable keeps the whole text); a null value is
 * stored as the empty text.
 */
#ifndef DIRGATE_CONFIG_H
#define DIRGATE_CONFIG_H

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>

#include "host/locks.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/sysvar.h"

/* Method numbers. (ldap.h already defines LDAP_AUTH_SIMPLE as a bind tag, so
 * the names carry their own prefix.) */
enum Ldap_auth_method : int32_t {
  AUTH_METHOD_SIMPLE = 0,
  AUTH_METHOD_AD_FOREST = 1
};

/* Upper-case method name to method; filled by the plug-in's start ("SIMPLE",
 * "AD-FOREST"; an entry already present stays) and kept until unload. Read
 * by set_auth_method; written only while no other thread runs. */
extern std::map<std::string, Ldap_auth_method> auth_method_map;

/* A reader-writer lock whose waits and unlocks are reported to the host's
 * lock instrumentation. Registered and created when the store is built;
 * without an instrument only the native lock is used. */
class Option_lock {
 public:
  Option_lock();
  ~Option_lock();
  Option_lock(const Option_lock &) = delete;
  Option_lock &operator=(const Option_lock &) = delete;

  void read_lock(const char *file, unsigned int line);
  void write_lock(const char *file, unsigned int line);
  void unlock();

 private:
  pthread_rwlock_t native_;
  psi_rwlock *psi_ = nullptr;
};

class Ldap_config {
 public:
  static constexpr std::size_t TEXT_SIZE = 1024;

  /* Empty texts, server_port 389, init_pool_size 10, max_pool_size 1000,
   * SIMPLE, options_changed false; log_status 0 until the first start. */
  Ldap_config();
  Ldap_config(const Ldap_config &) = delete;
  Ldap_config &operator=(const Ldap_config &) = delete;

  char server_host[TEXT_SIZE];         /* empty: not configured */
  char group_search_filter[TEXT_SIZE]; /* template with {UA}, {UD} */
  char bind_base_dn[TEXT_SIZE];
  char bind_root_dn[TEXT_SIZE];
  char bind_root_pwd[TEXT_SIZE]; /* the only copy of the clear password */
  char user_search_attr[TEXT_SIZE];
  char group_search_attr[TEXT_SIZE];
  char ca_path[TEXT_SIZE];
  bool tls = false;
  bool referral = false;
  int32_t server_port = 389;
  int32_t log_status = 0;
  uint32_t init_pool_size = 10;
  uint32_t max_pool_size = 1000;
  /* Mutable: a reader of a const store still takes it for reading. */
  mutable Option_lock LOCK_option;
  Ldap_auth_method auth_method = AUTH_METHOD_SIMPLE;
  bool options_changed = false;
  /* Bumped by every change of bind_root_dn or bind_root_pwd that stores a
   * different text. A connection bound as the service account remembers the
   * generation it bound with; a different one means the bind is stale. Read
   * under LOCK_option together with the credentials it belongs to. */
  std::uint64_t service_credentials_generation = 0;

  /* Setters: each takes LOCK_option for writing. Those of the connection
   * options (host, port, CA path, TLS) also raise options_changed when the
   * value they store differs from the one in force. */
  void set_server_host(const char *value);
  void set_server_port(int value);
  void set_bind_base_dn(const char *value);
  void set_bind_root_dn(const char *value);
  void set_bind_root_pwd(const char *value);
  void set_user_search_attr(const char *value);
  void set_group_search_attr(const char *value);
  void set_group_search_filter(const char *value);
  void set_ca_path(const char *value);
  void set_tls(bool value);
  void set_referral(bool value);
  /* Stores the level and hands it to g_logger_server when it exists. */
  void set_log_status(int value);
  void set_init_pool_size(unsigned int value);

  /* Looks `name` up in auth_method_map, letter case ignored. Found: stores
   * the method unless check_only, and returns true. Not found (or null):
   * returns false; an unknown name writes a debug line naming it as typed.
   * Takes no lock: a storing call is made with LOCK_option held for writing
   * (the variable's update) or before other threads run (the start). */
  bool set_auth_method(const char *name, bool check_only);

  int get_auth_method();
  bool is_server_host_set();
  bool get_options_changed();
  void set_options_changed(bool value);

  /* max_pool_size under the lock, for the update of max_pool_size (the
   * pool's re-creation decides what is finally stored). */
  unsigned int max_pool_size_value();
  void store_max_pool_size(unsigned int value);

  /* Fills every field from the system variables (a variable without a value
   * gives the empty text) and replaces the value of the bind_root_pwd
   * variable by "**********", then stores the method named by
   * auth_method_name. Returns true on failure: the method name is missing or
   * unknown (the plug-in's start then fails). Call only while no other
   * thread uses the store. */
  bool load_from_variables();
};

extern Ldap_config g_ldap_config;

/* Holds LOCK_option for reading for the guard's scope. */
class Config_read_guard {
 public:
  explicit Config_read_guard(const Ldap_config &config,
                             const char *file = __builtin_FILE(),
                             unsigned int line = __builtin_LINE())
      : lock_(config.LOCK_option) {
    lock_.read_lock(file, line);
  }
  ~Config_read_guard() { lock_.unlock(); }
  Config_read_guard(const Config_read_guard &) = delete;
  Config_read_guard &operator=(const Config_read_guard &) = delete;

 private:
  Option_lock &lock_;
};

/* Holds LOCK_option for writing for the guard's scope. */
class Config_write_guard {
 public:
  explicit Config_write_guard(Ldap_config &config,
                              const char *file = __builtin_FILE(),
                              unsigned int line = __builtin_LINE())
      : lock_(config.LOCK_option) {
    lock_.write_lock(file, line);
  }
  ~Config_write_guard() { lock_.unlock(); }
  Config_write_guard(const Config_write_guard &) = delete;
  Config_write_guard &operator=(const Config_write_guard &) = delete;

 private:
  Option_lock &lock_;
};

/* The fifteen system variables in declaration order, then null; the plug-in
 * declaration lists this array. */
extern sys_var_decl *dirgate_system_variables[];

/* The text every read of the bind_root_pwd variable shows. */
inline constexpr const char *MASKED_PASSWORD = "**********";

/* Re-creates the pool with a new ceiling and stores the ceiling; defined
 * with the plug-in's lifecycle. Called by the update of max_pool_size, which
 * then shows the new value in the variable. */
void set_max_pool_size(unsigned int value);

/* The host's memory service, set by the host before the plug-in's init;
 * defined with the plug-in's declaration. */
extern "C" QUARN_EXPORT quarn_malloc_service_t *quarn_malloc_service;

#endif
