/* Status: what every step of dirgate that can fail returns.
 *
 * A Status is either ok() or a failure that says which step failed and the
 * LDAP result code the failing call returned (0 when the failure was not an
 * LDAP call's: a bad setting, a full pool, memory). It is [[nodiscard]]: a
 * caller that drops one does not compile, so no failure goes unseen.
 *
 * One rule for the whole plug-in: ok() is success. There is no other
 * meaning of true or false to remember; functions that only answer a
 * question (is_*, has_*) return bool, functions that do something and can
 * fail return a Status.
 *
 * The host keeps its own rule (include/host/plugin.h): its callbacks return
 * 0 for success, and an authentication returns QUARN_AUTH_ACCEPT or
 * QUARN_AUTH_REJECT. Only the plug-in's edge turns a Status into those.
 */
#ifndef DIRGATE_STATUS_H
#define DIRGATE_STATUS_H

#include <cstdint>

namespace dirgate {

/* The step that failed. Add an entry where a new kind of step can fail;
 * the names are for code and tests, never shown to users (the log lines
 * and status variables keep their own texts). */
enum class Failed_step : std::uint8_t {
  NONE,           /* not failed */
  SETTINGS,       /* a setting or name that cannot be used */
  DISCOVERY,      /* no server could be read from server_host's entries */
  CONNECT,        /* the transport to the server (or the handle) failed */
  TLS,            /* the server answered, but no TLS session could be made */
  SERVER_PROOF,   /* the first bind that proves a new connection */
  SERVICE_BIND,   /* the bind as the service account (or anonymous) */
  USER_SEARCH,    /* the search for the user's entry */
  USER_BIND,      /* the bind as the user, which proves the password */
  GROUP_SEARCH,   /* the search for the user's groups */
  MAPPING,        /* the groups found name no account the login may use */
  POOL_NOT_READY, /* the pool is being rebuilt, or waits for its back-off */
  POOL_ALL_LENT,  /* every pooled connection is lent out */
  POOL_BUSY,      /* another start or destruction of the pool runs, or the
                     pool is started already */
  THROTTLED,      /* the failure budget of the name and host is spent */
  CLIENT_PACKET,  /* the client's password packet: missing or malformed */
  OUT_OF_MEMORY,  /* an allocation failed */
  OTHER           /* anything else, said in the log where it happened */
};

class [[nodiscard]] Status {
 public:
  /* Success. */
  constexpr Status() = default;
  static constexpr Status success() { return Status(); }
  /* `step` failed; `ldap_rc` is the LDAP code of the call that failed
   * (0: the failure was not an LDAP call's). */
  static constexpr Status failure(Failed_step step, int ldap_rc = 0) {
    return Status(step == Failed_step::NONE ? Failed_step::OTHER : step,
                  ldap_rc);
  }

  constexpr bool ok() const { return step_ == Failed_step::NONE; }
  constexpr Failed_step failed_step() const { return step_; }
  /* The LDAP code the failing call returned; 0 when ok() or when no LDAP
   * call failed. */
  constexpr int ldap_rc() const { return ldap_rc_; }

  friend constexpr bool operator==(const Status &, const Status &) = default;

 private:
  constexpr Status(Failed_step step, int ldap_rc)
      : step_(step), ldap_rc_(ldap_rc) {}

  Failed_step step_ = Failed_step::NONE;
  int ldap_rc_ = 0;
};

}  // namespace dirgate

#endif
