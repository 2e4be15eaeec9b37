/* The LDAP work of one directory login done with libldap directly: bind as
 * the service account, search the user's entry by uid, bind as the user's
 * DN with the password, search the user's groups. These are the baselines
 * the plug-in's logins are measured against.
 *
 * Raw_ldap_login holds the directory's coordinates and is shared by all
 * threads (read only). A Raw_ldap_handle is one open connection, used by one
 * thread at a time: the persistent baseline keeps one per thread, the fresh
 * baseline opens and closes one per login.
 */
#ifndef BENCH_DIRGATE_RAW_LDAP_LOGIN_H
#define BENCH_DIRGATE_RAW_LDAP_LOGIN_H

#include <string>

typedef struct ldap LDAP;

namespace dirgate_bench {

struct Directory_coordinates {
  std::string host; /* "127.0.0.1" */
  int port = 389;
  std::string base_dn, root_dn, root_password;
  /* Group filter template: {UA} is the login name, {UD} the user's DN. */
  std::string group_filter;
  std::string group_attribute = "cn";
  int time_limit_seconds = 5;
};

/* An open libldap handle with the options the plug-in sets (protocol 3,
 * time and size limits, no referrals, network and call time-outs). Closes
 * (unbinds) on destruction. */
class Raw_ldap_handle {
 public:
  explicit Raw_ldap_handle(const Directory_coordinates &where);
  ~Raw_ldap_handle();
  Raw_ldap_handle(const Raw_ldap_handle &) = delete;
  Raw_ldap_handle &operator=(const Raw_ldap_handle &) = delete;

  /* Null when the connection could not be opened. */
  LDAP *get() const { return ld_; }

 private:
  LDAP *ld_ = nullptr;
};

class Raw_ldap_login {
 public:
  explicit Raw_ldap_login(Directory_coordinates where)
      : where_(std::move(where)) {}

  /* The four operations of one login on an open handle. True when the
   * directory accepted the password and the group search found at least
   * one group. With `service_rebind` a fifth operation binds as the service
   * account again before the group search, as the plug-in does when a
   * service account is configured (the group search then runs with the
   * service account's rights, not the user's). */
  bool login(LDAP *ld, const std::string &uid, const std::string &password,
             bool service_rebind = false) const;
  /* Three operations, as a pooled login of the plug-in makes them: the
   * user search and the group search on `searches`, bound as the service
   * account beforehand (bind_service), and the user's bind on `binds`, a
   * second handle that only checks passwords. */
  bool login_split(LDAP *searches, LDAP *binds, const std::string &uid,
                   const std::string &password) const;
  /* Binds `ld` as the service account; true when the directory accepted. */
  bool bind_service(LDAP *ld) const;
  /* The same over a connection opened for this login and closed after it. */
  bool login_fresh(const std::string &uid, const std::string &password,
                   bool service_rebind = false) const;

  const Directory_coordinates &where() const { return where_; }

 private:
  /* The user search and the group search on `ld` (bound as the service
   * account), the user's bind on `binds` (which may be `ld`). */
  bool search_bind_groups(LDAP *ld, LDAP *binds, const std::string &uid,
                          const std::string &password,
                          bool service_rebind) const;

  Directory_coordinates where_;
};

}  // namespace dirgate_bench

#endif
