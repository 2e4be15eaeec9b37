#include "subtree_search.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "ldap_result.h"
#include "log_server.h"

namespace {

bool has_scheme(const char *url, const char *scheme) {
  std::size_t n = std::strlen(scheme);
  return strncasecmp(url, scheme, n) == 0 &&
         std::strncmp(url + n, "://", 3) == 0;
}

/* While it lives, a search on `ld` follows the referrals it meets bound as
 * the identity the search itself is bound as, instead of the library's
 * anonymous chase, which a directory that refuses anonymous searches (Active
 * Directory) answers with an error that fails the whole search.
 *
 * Which referrals are followed: ldap:// and ldaps:// ones only; from a
 * connection that speaks TLS (StartTLS or ldaps) ldaps:// ones only, so that
 * neither the password of the rebind nor the search itself ever goes to a
 * server in the clear. A referral that is not followed is chosen away before
 * the library connects to it: it stays in the result as a reference.
 *
 * The procedures and their parameters (this object, the identity's texts)
 * are set on the handle when the object is made and cleared when it ends: a
 * pooled handle outlives the login and must never keep pointers into it. */
class Referral_chase {
 public:
  Referral_chase(Logger_server &logger, LDAP *ld, const std::string &dn,
                 const char *password)
      : logger_(logger), dn_(dn), password_(password) {
    int referrals = 0;
    if (ld == nullptr ||
        ldap_get_option(ld, LDAP_OPT_REFERRALS, &referrals) !=
            LDAP_OPT_SUCCESS ||
        referrals == 0)
      return;
    // The handle's own connection decides: once a search runs on it, it is
    // the one StartTLS or ldaps made.
    tls_only_ = ldap_tls_inplace(ld) != 0;
    ld_ = ld;
    if (ldap_set_nextref_proc(ld, choose_next, this) != LDAP_SUCCESS ||
        ldap_set_rebind_proc(ld, rebind, this) != LDAP_SUCCESS) {
      // Without its procedures the library would chase anonymously and to
      // any server: this search follows no referral at all.
      referrals_off_ =
          ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_SUCCESS;
    }
  }
  ~Referral_chase() {
    if (ld_ == nullptr) return;
    ldap_set_rebind_proc(ld_, nullptr, nullptr);
    ldap_set_nextref_proc(ld_, nullptr, nullptr);
    if (referrals_off_) ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
  }
  Referral_chase(const Referral_chase &) = delete;
  Referral_chase &operator=(const Referral_chase &) = delete;

  /* A connection to a referred server was opened during the search. */
  bool followed_any() const { return followed_ > 0; }

 private:
  bool may_follow(const char *url) const {
    if (url == nullptr) return false;
    if (has_scheme(url, "ldaps")) return true;
    return !tls_only_ && has_scheme(url, "ldap");
  }

  /* The library asks which referral of `refs` to try next, after the one at
   * *index (-1 first); an index at the end of the list stops the chase. */
  static int choose_next(LDAP *, char ***refs, int *index, void *params) {
    auto *self = static_cast<Referral_chase *>(params);
    int next = *index < 0 ? 0 : *index + 1;
    char **list = refs != nullptr ? *refs : nullptr;
    int count = 0;
    while (list != nullptr && list[count] != nullptr) ++count;
    while (next < count && !self->may_follow(list[next])) {
      self->logger_.log<LOG_WARNING>(
          11252, (std::string("A referral is not followed: ") + list[next] +
                  (self->tls_only_ ? " does not use TLS as this connection does"
                                   : " is not an LDAP URL"))
                     .c_str());
      ++next;
    }
    // A referral whose server cannot be reached (a name that does not
    // resolve) is dropped by the library without a word; this line at least
    // says it was tried.
    if (next < count)
      self->logger_.log<LOG_DEBUG>(
          11252, (std::string("Trying the referral to ") + list[next]).c_str());
    *index = next < count ? next : count;
    return LDAP_SUCCESS;
  }

  /* Binds the library's new connection to a referred server. Always
   * reports success: a failure would leave the library waiting for an
   * answer that never comes until the time-out ends the whole search. After
   * a failed bind the referred server sees an anonymous search, as without
   * this procedure, and its refusal is kept apart from the entries of the
   * search's own server. */
  static int rebind(LDAP *ld, const char *url, ber_tag_t, ber_int_t,
                    void *params) {
    auto *self = static_cast<Referral_chase *>(params);
    if (!self->may_follow(url)) {
      // choose_next keeps such a referral away; should the library come here
      // all the same, failing sends nothing more, at the cost of the
      // time-out.
      return LDAP_CONFIDENTIALITY_REQUIRED;
    }
    ++self->followed_;
    self->logger_.log<LOG_INFO>(
        11252, (std::string("Following a referral to ") + url + " bound as '" +
                self->dn_ + "'")
                   .c_str());
    berval credentials{0, nullptr};
    if (!self->dn_.empty() && self->password_ != nullptr) {
      credentials.bv_val = const_cast<char *>(self->password_);
      credentials.bv_len = std::strlen(self->password_);
    }
    int rc = ldap_sasl_bind_s(ld, self->dn_.c_str(), LDAP_SASL_SIMPLE,
                              &credentials, nullptr, nullptr, nullptr);
    if (!is_ldap_success(rc))
      self->logger_.log<LOG_WARNING>(
          11252, (std::string("Binding for the referral to ") + url +
                  " failed: " + ldap_err2string(rc))
                     .c_str());
    return LDAP_SUCCESS;
  }

  Logger_server &logger_;
  LDAP *ld_ = nullptr;
  const std::string &dn_;
  const char *password_;
  bool tls_only_ = false;
  bool referrals_off_ = false;
  int followed_ = 0;
};

}  // namespace

First_attribute first_attribute(LDAP *ld, LDAPMessage *entry) {
  BerElement *ber = nullptr;
  First_attribute first;
  first.name.reset(ldap_first_attribute(ld, entry, &ber));
  first.cursor.reset(ber);
  return first;
}

std::string value_text(const berval *value) {
  if (value == nullptr || value->bv_val == nullptr) return std::string();
  return std::string(value->bv_val, strnlen(value->bv_val, value->bv_len));
}

int search_subtree(Logger_server &logger, LDAP *ld, const char *base,
                   const char *filter, char **attributes,
                   const std::string &bound_dn, const char *bound_password,
                   Message_ptr &chain) {
  LDAPMessage *raw = nullptr;
  int rc;
  bool followed;
  {
    Referral_chase chase(logger, ld, bound_dn, bound_password);
    // Size limit 0: no limit of our own (see the callers).
    rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attributes, 0,
                           nullptr, nullptr, nullptr, 0, &raw);
    followed = chase.followed_any();
  }
  chain.reset(raw);
  if (is_ldap_success(rc) || !followed || !chain || is_limit_exceeded(rc))
    return rc;
  // The library reports the code of a referred server's refusal as the
  // search's own; the result it returns with it still holds the entries and
  // the final answer of the server searched.
  bool complete = false;
  for (LDAPMessage *m = ldap_first_message(ld, chain.get()); m != nullptr;
       m = ldap_next_message(ld, m))
    if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) complete = true;
  if (!complete) return rc;
  logger.log<LOG_WARNING>(
      11252,
      (std::string("A referral could not be followed (") + ldap_err2string(rc) +
       "); the search keeps the entries its own server returned")
          .c_str());
  return LDAP_SUCCESS;
}
