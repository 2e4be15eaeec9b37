/*
 * Keeps accounts and the proxy grants between them in two maps, and runs logins through the
 * authentication plug-in an account is bound to. Creating an account passes the given string
 * through the plug-in's generate and validate callbacks and stores the outcome; a login later
 * hands that stored string back to the plug-in with the client's password. A login copies what it
 * needs under the shared catalog lock, lets go of it while the plug-in runs, and takes it again
 * only when the plug-in names another account, to check the proxy grant.
 */
#include "accounts.h"

#include <vector>

#include "bounded_copy.h"
#include "catalog.h"
#include "error_log.h"
#include "host/auth.h"
#include "host/log.h"
#include "host/plugin.h"
#include "plugins.h"
#include "session.h"
#include "text.h"

namespace quarn {
namespace {

// Room offered to a plug-in's generate callback; a result reported as longer is refused, not cut.
constexpr unsigned int AUTH_STRING_CAPACITY = 4096;

// Plug-ins receive account names and client hosts as C strings: a zero byte
// would cut 'dave\0evil' to 'dave', another account's name.
const char *const ZERO_BYTE_IN_NAME = "an account name cannot hold a zero byte";
const char *const ZERO_BYTE_IN_HOST = "a client host cannot hold a zero byte";

std::string refused_account(std::string_view name) {
  return "User '" + visible_text(name) + "' is refused: " + ZERO_BYTE_IN_NAME;
}

// True when `name` may name an account: no zero byte (error set otherwise).
bool usable_name(const std::string &name, std::string &error) {
  if (!has_zero_byte(name)) return true;
  error = refused_account(name);
  return false;
}

std::string grant_text(const std::string &target, const std::string &login) {
  return "GRANT PROXY ON '" + target + "' TO '" + login + "'";
}

// The channel of one login: delivers the client's one packet (the clear
// password and a zero byte), then reports the client gone.
struct Login_channel {
  plugin_vio vio;  // first member: the plug-in sees this address
  std::string packet;
  bool delivered = false;

  // For the password 'abc' the first call returns 4, as the closing zero byte counts, and the
  // second returns -1. The buffer handed out points into `packet`, so it is good only as long as
  // the channel lives.
  static int read_packet(plugin_vio *vio, unsigned char **buf) {
    auto *self = reinterpret_cast<Login_channel *>(vio);
    if (self->delivered || buf == nullptr) return -1;
    self->delivered = true;
    *buf = reinterpret_cast<unsigned char *>(self->packet.data());
    return static_cast<int>(self->packet.size());
  }
  // Nothing is sent anywhere: the bytes are dropped and the write reported as done, except that a
  // negative length fails.
  static int write_packet(plugin_vio *, const unsigned char *, int packet_len) {
    return packet_len < 0 ? 1 : 0;
  }
};

}  // namespace

bool Accounts::create(const std::string &name, const std::string &plugin_name,
                      const std::optional<std::string> &auth_string,
                      const Plugins &plugins, std::string &error) {
  if (has_zero_byte(name)) {
    error = refused_account(name);
    return false;
  }
  // Checked after the zero-byte test, so the message can quote the name as it is.
  if (name.size() > QUARN_USERNAME_LENGTH) {
    error = "User '" + name + "' is refused: an account name is at most " +
            std::to_string(QUARN_USERNAME_LENGTH) + " bytes, this one " +
            std::to_string(name.size());
    return false;
  }
  if (accounts_.count(name) != 0) {
    error = "User '" + name + "' already exists";
    return false;
  }
  auto plugin = plugins.find(plugin_name);
  // The type must be tested before `info` is cast below, since what `info` points to depends on
  // the kind of plug-in.
  if (plugin == nullptr || plugin->decl->type != QUARN_AUTHENTICATION_PLUGIN) {
    error = "'" + plugin_name + "' is not an installed authentication plug-in";
    return false;
  }
  auto *d = static_cast<st_auth_descriptor *>(plugin->decl->info);
  std::string given = auth_string.value_or("");
  std::string stored = given;
  if (d->generate_authentication_string != nullptr) {
    std::vector<char> buffer(AUTH_STRING_CAPACITY, '\0');
    // Goes in as the buffer's capacity and comes back as the length written. A plug-in reporting
    // 5000 is refused, because the assign below would otherwise read past the 4096 bytes.
    unsigned int length = AUTH_STRING_CAPACITY;
    if (d->generate_authentication_string(
            buffer.data(), &length, given.data(),
            static_cast<unsigned int>(given.size())) != 0 ||
        length > AUTH_STRING_CAPACITY) {
      error = "Plug-in '" + plugin->name +
              "' refused the authentication string of user '" + name + "'";
      return false;
    }
    // Taken by length rather than up to a zero byte, so a generated string may hold any bytes.
    stored.assign(buffer.data(), length);
  }
  // Judges the string that will be kept, which is the generated one when the plug-in has a
  // generate callback and the given one otherwise.
  if (d->validate_authentication_string != nullptr &&
      d->validate_authentication_string(
          stored.data(), static_cast<unsigned int>(stored.size())) != 0) {
    error = "Plug-in '" + plugin->name +
            "' found the authentication string of user '" + name + "' invalid";
    return false;
  }
  // Reached only after every check has passed, so a refused CREATE USER leaves the map as it was.
  accounts_[name] = Account{name, lower(plugin->name), stored};
  return true;
}

bool Accounts::drop(const std::string &name, std::string &error) {
  if (has_zero_byte(name)) {
    error = refused_account(name);
    return false;
  }
  if (accounts_.erase(name) == 0) {
    error = "User '" + name + "' does not exist";
    return false;
  }
  proxy_grants_.erase(name);
  // The grants on the dropped account sit in other logins' sets, so each set has to be visited. If
  // 'app' could proceed only as 'dave', dropping 'dave' empties the set of 'app', and the erase_if
  // below then removes that entry: a login without grants has no entry in the map.
  for (auto &[login, targets] : proxy_grants_) targets.erase(name);
  std::erase_if(proxy_grants_,
                [](const auto &grant) { return grant.second.empty(); });
  return true;
}

bool Accounts::grant_proxy(const std::string &target, const std::string &login,
                           std::string &error) {
  if (!usable_name(login, error) || !usable_name(target, error)) return false;
  if (accounts_.count(login) == 0) {
    error = "User '" + login + "' does not exist";
    return false;
  }
  proxy_grants_[login].insert(target);
  return true;
}

bool Accounts::revoke_proxy(const std::string &target, const std::string &login,
                            std::string &error) {
  if (!usable_name(login, error) || !usable_name(target, error)) return false;
  auto it = proxy_grants_.find(login);
  // An unknown login and a login without this grant end in the same error. The erase happens
  // within the condition, so past this point the grant is gone.
  if (it == proxy_grants_.end() || it->second.erase(target) == 0) {
    error =
        "There is no grant PROXY ON '" + target + "' for user '" + login + "'";
    return false;
  }
  if (it->second.empty()) proxy_grants_.erase(it);
  return true;
}

bool Accounts::may_proxy(const std::string &login,
                         const std::string &target) const {
  auto it = proxy_grants_.find(login);
  return it != proxy_grants_.end() && it->second.count(target) != 0;
}

bool Accounts::grants_of(const std::string &login,
                         std::vector<std::string> &grants,
                         std::string &error) const {
  if (!usable_name(login, error)) return false;
  if (accounts_.count(login) == 0) {
    error = "User '" + login + "' does not exist";
    return false;
  }
  // Cleared only once the login is known to exist, so on failure the caller's list is left
  // untouched.
  grants.clear();
  if (auto it = proxy_grants_.find(login); it != proxy_grants_.end())
    for (const std::string &target : it->second)
      grants.push_back(grant_text(target, login));
  return true;
}

// The pointer leads into the map and is good only until the account is dropped or the accounts are
// cleared, so use it under the catalog lock that covered the lookup.
const Account *Accounts::find(const std::string &name) const {
  auto it = accounts_.find(name);
  return it == accounts_.end() ? nullptr : &it->second;
}

Login_result log_in(const Catalog &catalog, const std::string &user,
                    const std::string &password, const std::string &client_host,
                    std::string *refusal) {
  // Starts out as a rejection; the early returns hand it back unchanged, and only the end of the
  // function marks it accepted.
  Login_result result;
  if (has_zero_byte(user) || has_zero_byte(client_host)) {
    std::string why =
        "Login of '" + visible_text(user) + "' refused: " +
        (has_zero_byte(user) ? ZERO_BYTE_IN_NAME : ZERO_BYTE_IN_HOST);
    Error_log::instance().host_line(QUARN_LOG_PRIO_WARNING, why);
    if (refusal != nullptr) *refusal = std::move(why);
    return result;
  }
  std::shared_ptr<Installed_plugin> plugin;
  std::string auth_string;
  {
    Rwlock_guard guard(catalog.lock, Rwlock_guard::READ);
    const Account *account = catalog.accounts.find(user);
    if (account == nullptr) return result;
    plugin = catalog.plugins.find(account->plugin);
    if (plugin == nullptr ||
        plugin->decl->type != QUARN_AUTHENTICATION_PLUGIN) {
      Error_log::instance().host_line(
          QUARN_LOG_PRIO_WARNING,
          "Login of '" + user + "' refused: its authentication plug-in '" +
              account->plugin + "' is not installed");
      return result;
    }
    // Copied because `account` may not be used once the lock is let go, while the plug-in reads
    // the string after that.
    auth_string = account->auth_string;
    // Counted before the lock is let go: an uninstall that follows sees the
    // login and refuses.
    ++plugin->logins;
  }
  // Takes the login off the count on every way out, exceptions included. It is declared before the
  // session and the channel, so those are gone before the count drops, and after `plugin`, which
  // therefore still holds the plug-in at that moment.
  struct Login_count {
    Installed_plugin &p;
    ~Login_count() { --p.logins; }
  } count{*plugin};

  THD session;
  Current_session current(&session);
  Login_channel channel;
  channel.vio.read_packet = Login_channel::read_packet;
  channel.vio.write_packet = Login_channel::write_packet;
  channel.packet = password;
  channel.packet.push_back('\0');

  auth_info info{};
  // The pointers in `info` borrow from the parameters and the local copy, all of which outlive the
  // callback.
  info.user_name = user.c_str();
  info.auth_string = auth_string.c_str();
  info.auth_string_length = static_cast<unsigned int>(auth_string.size());
  // Prefilled with the login's own name, so a plug-in that leaves the field alone asks for no
  // proxying and skips the grant check below.
  bounded_copy(info.authenticated_as, user);
  info.external_user[0] = '\0';
  info.password_used = 0;
  info.host_or_ip = client_host.c_str();

  auto *descriptor = static_cast<st_auth_descriptor *>(plugin->decl->info);
  int rc = descriptor->authenticate_user(&channel.vio, &info);
  if (rc != QUARN_AUTH_ACCEPT) return result;
  // Read within the field's bounds, since the plug-in may have filled it without a closing zero
  // byte.
  std::string authenticated_as(field_text(info.authenticated_as));
  // If 'app' logs in and the plug-in writes 'dave', then 'dave' must exist and 'app' must hold a
  // grant on it. An emptied field passes without a check and is reported as empty.
  if (!authenticated_as.empty() && authenticated_as != user) {
    // The plug-in proved who the client is, not that this account may act
    // as another one: that is the host's grant. Looked up anew, as the
    // accounts may have changed while the plug-in ran.
    std::string why;
    {
      Rwlock_guard guard(catalog.lock, Rwlock_guard::READ);
      if (catalog.accounts.find(authenticated_as) == nullptr)
        why = "account '" + visible_text(authenticated_as) + "' does not exist";
      else if (!catalog.accounts.may_proxy(user, authenticated_as))
        why = "'" + user + "' holds no " +
              grant_text(visible_text(authenticated_as), user);
    }
    if (!why.empty()) {
      Error_log::instance().host_line(QUARN_LOG_PRIO_WARNING,
                                      "Login of '" + user + "' as '" +
                                          visible_text(authenticated_as) +
                                          "' rejected: " + why);
      return result;
    }
  }
  result.accepted = true;
  result.authenticated_as = std::move(authenticated_as);
  result.external_user = std::string(field_text(info.external_user));
  return result;
}

}  // namespace quarn
