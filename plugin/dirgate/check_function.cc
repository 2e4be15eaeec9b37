/* dirgate_check(login_name): the loadable function's entry points.
 *
 * CREATE FUNCTION dirgate_check RETURNS STRING SONAME 'dirgate.so';
 * SELECT dirgate_check('john');
 *
 * Runs what a login of that name would run but the user's bind and returns
 * the report of settings_check.h, one line per step. Needs the SUPER
 * privilege (refused at the call's start otherwise), one string argument,
 * and the plug-in installed. A NULL name gives NULL; an empty name, a
 * one-line report that there is nothing to check. Here the host's records
 * are read and written and the host's accounts service is asked; the check
 * itself is settings_check.cc's.
 */
#include <cstdio>
#include <string>

#include "edge_guard.h"
#include "host/account_service.h"
#include "host/connection.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/udf.h"
#include "plugin_state.h"
#include "settings_check.h"

namespace dirgate {

namespace {

/* The longest report declared to the host (a user in very many groups may
 * make a longer one, which is returned whole). */
constexpr unsigned long CHECK_MAX_LENGTH = 65535;

/* What the host's accounts service says of `name`, and a question for its
 * proxy rule; without the service the account reads as unknown and the
 * rule's answer says so. */
class Host_accounts {
 public:
  Host_accounts() {
    if (plugin_registry_service == nullptr) return;
    registry_ = plugin_registry_service->acquire();
    service_handle handle = nullptr;
    if (registry_ != nullptr &&
        registry_->acquire(QUARN_SERVICE_ACCOUNTS, &handle) == 0)
      service_ = static_cast<quarn_accounts_service *>(handle);
  }
  ~Host_accounts() {
    if (service_ != nullptr) registry_->release(service_);
    if (registry_ != nullptr) plugin_registry_service->release(registry_);
  }
  Host_accounts(const Host_accounts &) = delete;
  Host_accounts &operator=(const Host_accounts &) = delete;

  Checked_account find(const std::string &name) const {
    Checked_account account;
    if (service_ == nullptr) {
      account.unknown_because = "the host's accounts service is not available";
      return account;
    }
    char plugin[256];
    // The host keeps at most 4096 bytes, and the zero after them.
    std::string auth_string(4097, '\0');
    std::size_t length = 0;
    int rc = service_->lookup(name.c_str(), plugin, sizeof plugin,
                              auth_string.data(), auth_string.size(), &length);
    if (rc == QUARN_ACCOUNTS_NO_SUCH_ACCOUNT) return account;
    if (rc != QUARN_ACCOUNTS_OK) {
      account.unknown_because = "the host's accounts service could not answer";
      return account;
    }
    account.exists = true;
    account.plugin = plugin;
    account.auth_string.assign(auth_string.data(), length);
    return account;
  }

  std::string may_proceed_as(const std::string &login,
                             const std::string &target) const {
    if (service_ == nullptr)
      return "the host's accounts service is not available";
    switch (service_->may_proceed_as(login.c_str(), target.c_str())) {
      case QUARN_ACCOUNTS_OK:
        return "";
      case QUARN_ACCOUNTS_NO_SUCH_ACCOUNT:
        return "account '" + target + "' does not exist";
      case QUARN_ACCOUNTS_NO_PROXY_GRANT:
        return "'" + login + "' holds no GRANT PROXY ON '" + target + "' TO '" +
               login + "'";
      default:
        return "the host's accounts service could not answer";
    }
  }

 private:
  registry_service *registry_ = nullptr;
  quarn_accounts_service *service_ = nullptr;
};

bool caller_has_super() {
  THD *thd = _current_thd_noinline();
  if (thd == nullptr) return false;
  const security_context *context = thd_security_context(thd);
  return context != nullptr && (context->global_access & QUARN_SUPER_ACL) != 0;
}

void check_message(char *message, const char *text) {
  std::snprintf(message, QUARN_UDF_MESSAGE_SIZE, "DIRGATE_CHECK: Error: %s",
                text);
}

}  // namespace

// The function's three symbols have C linkage: they carry no namespace.
extern "C" {

QUARN_EXPORT bool dirgate_check_init(udf_init *initid, udf_args *args,
                                     char *message) {
  return guarded("", "dirgate_check_init", true, [&] {
    if (!caller_has_super()) {
      check_message(message, "the SUPER privilege is required");
      return true;
    }
    if (args->arg_count != 1 || args->arg_type[0] != QUARN_STRING_RESULT) {
      check_message(message, "one string argument is required: the login name");
      return true;
    }
    if (running_state() == nullptr) {
      check_message(message, "the dirgate plug-in is not installed");
      return true;
    }
    initid->maybe_null = true;
    initid->max_length = CHECK_MAX_LENGTH;
    initid->const_item = false;
    // The report of the current row; freed by dirgate_check_deinit.
    initid->ptr = reinterpret_cast<char *>(new std::string());
    return false;
  });
}

QUARN_EXPORT char *dirgate_check(udf_init *initid, udf_args *args, char *,
                                 unsigned long *length, unsigned char *is_null,
                                 unsigned char *error) {
  return guarded(
      "", "dirgate_check", static_cast<char *>(nullptr),
      [&]() -> char * {
        auto *report = reinterpret_cast<std::string *>(initid->ptr);
        if (args->args[0] == nullptr) {
          *is_null = 1;
          return nullptr;
        }
        std::string name(args->args[0], args->lengths[0]);
        Plugin_state *state = running_state();
        if (name.empty()) {
          *report = "login name: empty; nothing to check";
        } else if (name.find('\0') != std::string::npos) {
          *report = "login name: holds a zero byte; nothing to check";
        } else if (state == nullptr) {
          *report = "dirgate is not installed";
        } else {
          Host_accounts accounts;
          *report = check_settings(
              state->config(), state->logger(), state->records(), name,
              accounts.find(name), [&](const std::string &target) {
                return accounts.may_proceed_as(name, target);
              });
        }
        // One line per step; the last one needs no line end.
        if (!report->empty() && report->back() == '\n') report->pop_back();
        *length = report->size();
        return report->data();
      },
      [&] { *error = 1; });
}

QUARN_EXPORT void dirgate_check_deinit(udf_init *initid) {
  guarded_callback("", "dirgate_check_deinit", [&] {
    delete reinterpret_cast<std::string *>(initid->ptr);
    initid->ptr = nullptr;
  });
}

}  // extern "C"

}  // namespace dirgate
