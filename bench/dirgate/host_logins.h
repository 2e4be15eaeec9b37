/* Dirgate_logins: dirgate loaded into the stand-in host, with one database
 * account per generated directory user, and the switch between the login
 * modes the benchmark measures.
 *
 * The host is process-wide (one per process); this object owns it. login()
 * is thread-safe (the host runs each login on the calling thread with a
 * session of its own); set_mode() must not run while logins do.
 */
#ifndef BENCH_DIRGATE_HOST_LOGINS_H
#define BENCH_DIRGATE_HOST_LOGINS_H

#include <memory>
#include <string>
#include <vector>

#include "raw_ldap_login.h"

namespace quarn {
class Host;
}

namespace dirgate_bench {

enum class Login_mode {
  POOLED_SIMPLE,  /* SIMPLE over the connection pool */
  PRIVATE_SIMPLE, /* SIMPLE with max_pool_size 0: a connection per login */
  AD_FOREST,      /* AD-FOREST: a private connection per login */
};

const char *mode_name(Login_mode mode);

class Dirgate_logins {
 public:
  /* Starts the host with dirgate's variables pointing at the directory
   * (log_status as given), installs the plug-in and creates accounts
   * user0001..userNNNN identified with it. Throws std::runtime_error with
   * the host's message when a statement fails. */
  Dirgate_logins(const Directory_coordinates &where, int users, int log_status,
                 int init_pool_size);
  ~Dirgate_logins();
  Dirgate_logins(const Dirgate_logins &) = delete;
  Dirgate_logins &operator=(const Dirgate_logins &) = delete;

  /* Assigns the variables of `mode` (max_pool_size, auth_method_name). */
  void set_mode(Login_mode mode);
  /* Assigns init_pool_size and re-creates the pool (through max_pool_size)
   * so that it takes effect. */
  void set_init_pool_size(int size);
  /* Assigns cache_ttl (seconds; the assignment also empties the cache). */
  void set_cache_ttl(int seconds);
  /* One login through the host; true when accepted as a generated group's
   * account or as the user. */
  bool login(const std::string &uid, const std::string &password);
  /* The texts of the error-log lines written since the host started. */
  std::vector<std::string> error_log_texts() const;

 private:
  std::unique_ptr<quarn::Host> host_;
  int max_pool_size_ = 1000;
};

}  // namespace dirgate_bench

#endif
