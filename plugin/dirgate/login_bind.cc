#include "login_bind.h"

#include <memory>
#include <utility>

#include "connection.h"
#include "connection_loan.h"
#include "connection_open.h"
#include "connection_records.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "log_server.h"
#include "login_rejection.h"
#include "login_settings.h"
#include "server_list.h"
#include "statistics.h"

namespace dirgate {

namespace {

/* Whom a bind is made as. */
struct Bind_identity {
  const std::string &name; /* login name; empty for the service account */
  const std::string &dn;
  const Secret &password;
  bool service; /* the service account */
};

/* Simple bind of `connection` as `who`; with require_password an empty DN
 * or password is refused before any traffic. */
Status bind(const Step_context &step, Ldap_connection *connection,
            const Bind_identity &who, bool require_password) {
  Logger_server &logger = step.services.logger;
  const Service_account &service = step.settings.service;
  Failed_step failed_step =
      who.service ? Failed_step::SERVICE_BIND : Failed_step::USER_BIND;
  if (connection == nullptr || connection->handle == nullptr)
    return Status::failure(failed_step);
  if (who.service &&
      connection->is_bound_as_service(service.dn, service.generation)) {
    std::string text = "LDAP connection " + std::string(connection->id) +
                       " is already bound as '" + service.dn +
                       "' with the current service credentials; the bind is "
                       "skipped.";
    logger.log<Log_level::DEBUG>(11252, text.c_str());
    Statistics::add(step.services.statistics.service_binds_skipped);
    return Status::success();
  }
  if (require_password && who.dn.empty()) {
    // The user search found no entry: nobody of that name to bind as.
    std::string text = "No directory entry matches the login name '" +
                       who.name + "'; the login is refused.";
    logger.log<Log_level::INFO>(11252, text.c_str());
    step.rejection.note(Rejection::UNKNOWN_USER, 0, nullptr,
                        "no directory entry matches the login name");
    return Status::failure(failed_step);
  }
  if (require_password && who.password.empty()) {
    // An empty password would make an unauthenticated bind, which the
    // directory answers with success without checking anything.
    logger.log<Log_level::INFO>(13447);
    step.rejection.note(Rejection::WRONG_PASSWORD, 0, nullptr,
                        "the password is empty");
    return Status::failure(failed_step);
  }
  // Written only for a bind that is sent.
  logger.log<Log_level::INFO>(11764, static_cast<const char *>(connection->id),
                              who.dn.c_str());
  // Whatever comes of this bind, the handle no longer holds the service
  // account's.
  connection->forget_bind();
  berval credentials;
  // The password goes as the bytes it is, at its whole length.
  credentials.bv_val = const_cast<char *>(who.password.data());
  credentials.bv_len = who.password.size();
  int rc =
      ldap_sasl_bind_s(connection->handle, who.dn.c_str(), LDAP_SASL_SIMPLE,
                       &credentials, nullptr, nullptr, nullptr);
  if (is_ldap_success(rc)) {
    if (who.service) {
      connection->remember_service_bind(service.dn, service.generation);
      step.services.records.health.note_service_bind(connection->url,
                                                     service.generation, false);
    }
    return Status::success();
  }
  if (who.service && !is_connection_failure(rc))
    step.services.records.health.note_service_bind(connection->url,
                                                   service.generation, true);
  std::string text = ldap_error_text(rc, connection);
  // The service account's own failure reads apart from a user's wrong
  // password: it is a configuration fault that fails every login.
  // The login's one error line (15134) carries the cause and this text;
  // the step's own line is for the levels above it.
  if (who.service) {
    text = " for the service account '" + who.dn + "':" + text;
    if (!is_connection_failure(rc))
      text += "; check dirgate_bind_root_dn and dirgate_bind_root_pwd";
    logger.log<Log_level::WARNING>(11800, text.c_str());
    step.rejection.note(Rejection::SERVICE_ACCOUNT, rc, connection,
                        "the bind as '" + who.dn + "' was refused");
  } else {
    text = " as '" + who.dn + "':" + text;
    logger.log<Log_level::INFO>(11800, text.c_str());
    if (ldap_result_kind(rc) == Ldap_result_kind::BAD_CREDENTIALS) {
      step.rejection.password_refused = true;
      step.rejection.note(Rejection::WRONG_PASSWORD, rc, connection);
    } else {
      step.rejection.note(Rejection::OTHER, rc, connection,
                          "the directory refused the user's bind");
    }
  }
  return Status::failure(failed_step, rc);
}

/* The `pooled` connection's password checker, opened to the same server on
 * first use; null (after logging why) when it cannot be opened, with the
 * open's code in `rc`. */
Ldap_connection *password_checker(const Step_context &step,
                                  Pooled_connection &pooled, int &rc) {
  if (pooled.password_checker != nullptr &&
      pooled.password_checker->handle != nullptr)
    return pooled.password_checker.get();
  const Ldap_connection &connection = pooled.connection;
  // The same server as the searches, so that a login is proved where its
  // user was found, over the same kind of transport.
  auto checker = std::make_unique<Ldap_connection>();
  Ldap_connection_options options(step.services.config, step.services.logger,
                                  step.services.records);
  Ldap_server_entry entry{connection.url, connection.ldaps};
  Status opened = open_server(options, entry, checker.get());
  rc = opened.ldap_rc();
  if (!opened.ok()) {
    std::string text = ldap_error_text(rc, checker.get()) +
                       "; the connection that checks passwords beside "
                       "pooled connection " +
                       connection.id + " could not be opened";
    step.services.logger.log<Log_level::WARNING>(11802, text.c_str());
    step.rejection.note(Rejection::OTHER, rc, checker.get(),
                        "the password checker could not be opened");
    return nullptr;
  }
  pooled.password_checker = std::move(checker);
  return pooled.password_checker.get();
}

}  // namespace

Status bind_service(const Step_context &step, Ldap_connection *connection) {
  static const std::string no_name;
  const Service_account &service = step.settings.service;
  return bind(step, connection,
              Bind_identity{no_name, service.dn, service.password, true},
              false);
}

Status check_password(const Step_context &step, Connection_loan &loan,
                      const std::string &name, const std::string &dn,
                      const Secret &password) {
  Bind_identity user{name, dn, password, false};
  Ldap_connection *connection = loan.connection();
  // A connection of the login's own checks the password itself, as its last
  // call; so does any bind refused before it is sent.
  if (!loan.is_pooled() || dn.empty() || password.empty())
    return bind(step, connection, user, true);
  int rc = 0;
  Ldap_connection *checker = password_checker(step, *loan.pooled(), rc);
  if (checker == nullptr) return Status::failure(Failed_step::CONNECT, rc);
  Status result = bind(step, checker, user, true);
  // A checker whose server went away is opened again by the next login.
  if (!result.ok() && is_connection_failure(result.ldap_rc()))
    loan.pooled()->password_checker.reset();
  return result;
}

}  // namespace dirgate
