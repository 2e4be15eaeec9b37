/* What an LDAP result code means to dirgate: the one place where codes are
 * read. Every other file asks these functions instead of comparing codes.
 *
 * Codes come from libldap calls: the server's result codes (positive) and
 * the client library's own (negative, such as LDAP_SERVER_DOWN and
 * LDAP_TIMEOUT, for a server that went away or did not answer in time).
 * Two calls answer in codes of their own: ldap_get_option (LDAP_OPT_SUCCESS
 * or LDAP_OPT_ERROR) and ldap_url_parse (LDAP_URL_SUCCESS or LDAP_URL_ERR_*).
 */
#ifndef DIRGATE_LDAP_RESULT_H
#define DIRGATE_LDAP_RESULT_H

#include <ldap.h>

namespace dirgate {

enum class Ldap_result_kind {
  SUCCESS,         /* the call did what was asked */
  SERVER_DOWN,     /* the server is gone, refused or cannot be reached */
  TIME_OUT,        /* the server did not answer within the handle's time-out */
  BAD_CREDENTIALS, /* a bind whose DN or password the server refused */
  LIMIT_EXCEEDED,  /* a time, size or administrative limit of the server */
  OTHER            /* any other refusal of the request itself */
};

/* "Server down" as the LDAP C API of RFC 1823 numbers it; libldap's own
 * code for it is LDAP_SERVER_DOWN (-1), other client libraries and their
 * servers report 81. */
inline constexpr int RFC1823_SERVER_DOWN = 0x51;

constexpr Ldap_result_kind ldap_result_kind(int rc) {
  switch (rc) {
    case LDAP_SUCCESS:
    case LDAP_SASL_BIND_IN_PROGRESS:
      return Ldap_result_kind::SUCCESS;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE:
    case RFC1823_SERVER_DOWN:
      return Ldap_result_kind::SERVER_DOWN;
    case LDAP_TIMEOUT:
      return Ldap_result_kind::TIME_OUT;
    case LDAP_INVALID_CREDENTIALS:
      return Ldap_result_kind::BAD_CREDENTIALS;
    case LDAP_TIMELIMIT_EXCEEDED:
    case LDAP_SIZELIMIT_EXCEEDED:
    case LDAP_ADMINLIMIT_EXCEEDED:
      return Ldap_result_kind::LIMIT_EXCEEDED;
    default:
      return Ldap_result_kind::OTHER;
  }
}

/* LDAP_SUCCESS and LDAP_SASL_BIND_IN_PROGRESS; every other code is a
 * failure of the call that returned it. */
constexpr bool is_ldap_success(int rc) {
  return ldap_result_kind(rc) == Ldap_result_kind::SUCCESS;
}

/* The server failed, not the request: it is down or timed out. Such a
 * server rests and the login may be tried on another. */
constexpr bool is_connection_failure(int rc) {
  Ldap_result_kind kind = ldap_result_kind(rc);
  return kind == Ldap_result_kind::SERVER_DOWN ||
         kind == Ldap_result_kind::TIME_OUT;
}

constexpr bool is_time_out(int rc) {
  return ldap_result_kind(rc) == Ldap_result_kind::TIME_OUT;
}

constexpr bool is_limit_exceeded(int rc) {
  return ldap_result_kind(rc) == Ldap_result_kind::LIMIT_EXCEEDED;
}

/* The server sent the request elsewhere (LDAP_REFERRAL): the result of a
 * search carries the URLs to follow. */
constexpr bool is_referral(int rc) { return rc == LDAP_REFERRAL; }

/* A code handed on with a failure (as a Status's ldap_rc is) reports
 * an LDAP error unless it is LDAP_SUCCESS (0), which stands for a failure
 * that no LDAP call returned. */
constexpr bool reports_ldap_error(int rc) { return rc != LDAP_SUCCESS; }

/* ldap_get_option found the option. */
constexpr bool is_option_success(int rc) { return rc == LDAP_OPT_SUCCESS; }

/* ldap_url_parse parsed the URL. */
constexpr bool is_url_success(int rc) { return rc == LDAP_URL_SUCCESS; }

}  // namespace dirgate

#endif
