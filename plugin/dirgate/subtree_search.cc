#include "subtree_search.h"

#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection.h"
#include "connection_open.h"
#include "fixed_text.h"
#include "ldap_result.h"
#include "log_server.h"
#include "server_list.h"

namespace dirgate {

namespace {

/* The most connections to referred servers one search opens; a referral
 * beyond them is dropped, so that a directory that answers with many
 * references cannot hold a login for more than this many time limits. */
constexpr int MOST_FOLLOWED = 10;

struct Url_deleter {
  void operator()(LDAPURLDesc *url) const { ldap_free_urldesc(url); }
};
struct Texts_deleter {
  void operator()(char **texts) const {
    ldap_memvfree(reinterpret_cast<void **>(texts));
  }
};
using Url_ptr = std::unique_ptr<LDAPURLDesc, Url_deleter>;
using Texts_ptr = std::unique_ptr<char *, Texts_deleter>;

/* The URLs of one continuation reference, or of the referral of a whole
 * search: alternatives that lead to the same part of the tree. */
using Referral_list = std::vector<std::string>;

/* The referrals in a search's answer, in the order the server sent them. */
std::vector<Referral_list> referrals_in(LDAP *ld, LDAPMessage *chain) {
  std::vector<Referral_list> found;
  for (LDAPMessage *m = ldap_first_message(ld, chain); m != nullptr;
       m = ldap_next_message(ld, m)) {
    int type = ldap_msgtype(m);
    char **raw = nullptr;
    int parsed = LDAP_OTHER;
    int code = LDAP_REFERRAL;
    if (type == LDAP_RES_SEARCH_REFERENCE)
      parsed = ldap_parse_reference(ld, m, &raw, nullptr, 0);
    else if (type == LDAP_RES_SEARCH_RESULT)
      parsed =
          ldap_parse_result(ld, m, &code, nullptr, nullptr, &raw, nullptr, 0);
    Texts_ptr urls(raw);
    if (!is_ldap_success(parsed) || !is_referral(code) || !urls) continue;
    Referral_list list;
    for (char **url = urls.get(); *url != nullptr; ++url)
      list.emplace_back(*url);
    if (!list.empty()) found.push_back(std::move(list));
  }
  return found;
}

/* The host and port of a server URL ("ldap://h:389" gives "h:389"). */
std::string_view address_of(const std::string &url) {
  std::string_view address(url);
  std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos)
    address.remove_prefix(scheme_end + 3);
  return address;
}

bool same_address(const std::string &a, const std::string &b) {
  std::string_view x = address_of(a), y = address_of(b);
  return x.size() == y.size() && strncasecmp(x.data(), y.data(), x.size()) == 0;
}

/* Where a referral leads: the server to open (and whether StartTLS runs on
 * it) and the base to search there, or, in `refusal`, why it is not
 * followed. */
struct Referral_target {
  Ldap_server_entry server;
  bool start_tls = false;
  std::string base;
  std::string refusal;
};

/* Applies the rule of subtree_search.h to `url`, met by a search under
 * `base` on a connection that uses TLS when `from_tls`. */
Referral_target target_of(const std::string &url, bool from_tls,
                          const Ldap_connection_options &options,
                          const char *base) {
  Referral_target target;
  LDAPURLDesc *raw = nullptr;
  if (!is_url_success(ldap_url_parse(url.c_str(), &raw))) {
    target.refusal = "is not an LDAP URL";
    return target;
  }
  Url_ptr parsed(raw);
  const char *scheme = parsed->lud_scheme != nullptr ? parsed->lud_scheme : "";
  bool ldaps = strcasecmp(scheme, "ldaps") == 0;
  if (!ldaps && strcasecmp(scheme, "ldap") != 0) {
    target.refusal = "is not an ldap:// or ldaps:// URL";
    return target;
  }
  if (parsed->lud_crit_exts != 0) {
    target.refusal = "asks for an extension that is not supported";
    return target;
  }
  if (parsed->lud_host == nullptr || *parsed->lud_host == '\0') {
    target.refusal = "names no server";
    return target;
  }
  std::string host = parsed->lud_host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  int port = parsed->lud_port != 0 ? parsed->lud_port : (ldaps ? 636 : 389);
  std::string entry = std::string(ldaps ? "ldaps://" : "ldap://") + host + ":" +
                      std::to_string(port);
  // The same check as for server_host: only the characters of host names,
  // addresses and ports reach the URL that is opened.
  std::string referred = server_url(entry.c_str(), options);
  if (referred.empty()) {
    target.refusal = "names a server that is not a plain host name or address";
    return target;
  }
  // Only a server the settings name may answer for the directory: one that
  // server_host lists, or one a discovery entry's records found, by host
  // and port. A certificate proves a name, not that the server is ours.
  std::vector<Ldap_server_entry> named;
  const Ldap_server_entry *match = nullptr;
  if (read_named_servers(options, named).ok())
    for (const Ldap_server_entry &server : named)
      if (same_address(server.url, referred)) {
        match = &server;
        break;
      }
  if (match == nullptr) {
    target.refusal =
        "names a server that dirgate_server_host does not list or find";
    return target;
  }
  // TLS when the referral or the entry asks for it: from the first byte
  // when either is ldaps, otherwise StartTLS when `tls` is set. The
  // certificate is checked for the host name the referral gives, which is
  // the entry's.
  target.server.ldaps = ldaps || match->ldaps;
  target.start_tls = !target.server.ldaps && options.tls;
  if (from_tls && !target.server.ldaps && !target.start_tls) {
    target.refusal = "does not use TLS as this connection does";
    return target;
  }
  target.server.url =
      std::string(target.server.ldaps ? "ldaps://" : "ldap://") +
      std::string(address_of(referred));
  target.base = parsed->lud_dn != nullptr && *parsed->lud_dn != '\0'
                    ? parsed->lud_dn
                    : base;
  return target;
}

/* Follows the referrals of one search, each on a connection of its own
 * that ends with the attempt. */
class Referral_follower {
 public:
  Referral_follower(Logger_server &logger, const Ldap_config &config,
                    Connection_records &records, bool from_tls,
                    const Search_identity &identity, const char *filter,
                    char **attributes)
      : logger_(logger),
        config_(config),
        records_(records),
        from_tls_(from_tls),
        identity_(identity),
        filter_(filter),
        attributes_(attributes) {}
  Referral_follower(const Referral_follower &) = delete;
  Referral_follower &operator=(const Referral_follower &) = delete;

  /* Tries the alternatives of `list` in order until one is followed, whose
   * entries are then added to `chain`; each one that is not is dropped.
   * Fails when none was followed. */
  Status follow(const Referral_list &list, const char *base,
                Message_ptr &chain) {
    for (const std::string &url : list) {
      std::string why = follow_one(url, base, chain);
      if (why.empty()) return Status::success();
      drop(url, why);
    }
    return Status::failure(Failed_step::OTHER);
  }

 private:
  /* Logs the warning that drops `url`, as logged from the caller's place. */
  void drop(const std::string &url, const std::string &why,
            Log_place where = Log_place::current()) {
    logger_.log<Log_level::WARNING>(
        Log_message(11252, where),
        ("A referral is not followed: " + url + " " + why).c_str());
  }

  /* The settings referred connections are opened with, read from the
   * store once per search, when the first referral is met. */
  const Ldap_connection_options &options() {
    if (!options_) options_.emplace(config_, logger_, records_);
    return *options_;
  }

  /* Follows `url`; empty when it was followed, otherwise why not. */
  std::string follow_one(const std::string &url, const char *base,
                         Message_ptr &chain) {
    if (opened_ >= MOST_FOLLOWED)
      return "is more than the " + std::to_string(MOST_FOLLOWED) +
             " referrals one search follows";
    Referral_target target = target_of(url, from_tls_, options(), base);
    if (!target.refusal.empty()) return target.refusal;
    Ldap_connection_options referred = options();
    if (!copy_text(referred.host, target.server.url.c_str()).ok())
      return "names a server longer than a server entry may be";
    ++opened_;
    referred.tls = target.start_tls;
    // One step deep: what the referred server refers on is dropped.
    referred.referral = false;
    Ldap_connection connection;
    Status opened = open_server(referred, target.server, &connection);
    int rc = opened.ldap_rc();
    if (!opened.ok()) {
      std::string why = std::string("could not be connected to (") +
                        ldap_err2string(rc) + ")";
      if (connection.tls_handshake_started)
        why +=
            ": the TLS session failed; its certificate must be valid under "
            "dirgate_ca_path for the host name the referral gives";
      return why;
    }
    std::string as = identity_.service_account
                         ? "bound as '" + std::string(identity_.dn) + "'"
                         : std::string("anonymously");
    logger_.log<Log_level::INFO>(
        11252, ("Following a referral to " + url + " " + as).c_str());
    if (identity_.service_account) {
      std::string dn(identity_.dn);
      berval credentials{identity_.password.size(),
                         const_cast<char *>(identity_.password.data())};
      rc = ldap_sasl_bind_s(connection.handle, dn.c_str(), LDAP_SASL_SIMPLE,
                            &credentials, nullptr, nullptr, nullptr);
      if (!is_ldap_success(rc))
        return "the bind as '" + dn + "' failed (" + ldap_err2string(rc) + ")";
    }
    LDAPMessage *raw = nullptr;
    rc = ldap_search_ext_s(connection.handle, target.base.c_str(),
                           LDAP_SCOPE_SUBTREE, filter_, attributes_, 0, nullptr,
                           nullptr, nullptr, 0, &raw);
    Message_ptr found(raw);
    if (!is_ldap_success(rc))
      return std::string("did not answer the search (") + ldap_err2string(rc) +
             ")";
    for (const Referral_list &deeper :
         referrals_in(connection.handle, found.get()))
      for (const std::string &further : deeper)
        drop(further, "was met on the referred server " + target.server.url +
                          "; referrals are followed one step only");
    std::vector<LDAPMessage *> entries;
    for (LDAPMessage *entry = ldap_first_entry(connection.handle, found.get());
         entry != nullptr; entry = ldap_next_entry(connection.handle, entry))
      entries.push_back(entry);
    // Each entry moves from the referred chain to the search's own, which
    // then owns and frees it; a message does not need the handle it came
    // from.
    LDAPMessage *own = chain.release();
    LDAPMessage *theirs = found.release();
    for (LDAPMessage *entry : entries)
      if (LDAPMessage *moved = ldap_delete_result_entry(&theirs, entry))
        ldap_add_result_entry(&own, moved);
    found.reset(theirs);
    chain.reset(own);
    return std::string();
  }

  Logger_server &logger_;
  const Ldap_config &config_;
  Connection_records &records_;
  bool from_tls_;
  const Search_identity &identity_;
  const char *filter_;
  char **attributes_;
  std::optional<Ldap_connection_options> options_;
  int opened_ = 0;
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

Status search_subtree(Logger_server &logger, const Ldap_config &config,
                      Connection_records &records,
                      const Ldap_connection &connection, const char *base,
                      const char *filter, char **attributes,
                      const Search_identity &identity, Failed_step step,
                      Message_ptr &chain) {
  LDAP *ld = connection.handle;
  LDAPMessage *raw = nullptr;
  // Size limit 0: no limit of our own (see the callers).
  int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attributes,
                             0, nullptr, nullptr, nullptr, 0, &raw);
  chain.reset(raw);
  Status own =
      is_ldap_success(rc) ? Status::success() : Status::failure(step, rc);
  bool referred = is_referral(rc);
  if (!connection.follow_referrals || !chain ||
      !(is_ldap_success(rc) || referred))
    return own;
  std::vector<Referral_list> referrals = referrals_in(ld, chain.get());
  if (referrals.empty()) return own;
  Referral_follower follower(logger, config, records, ldap_tls_inplace(ld) != 0,
                             identity, filter, attributes);
  bool followed = false;
  for (const Referral_list &list : referrals)
    if (follower.follow(list, base, chain).ok()) followed = true;
  // The server referred the whole search, and the referral answered it.
  if (referred && followed) return Status::success();
  return own;
}

}  // namespace dirgate
