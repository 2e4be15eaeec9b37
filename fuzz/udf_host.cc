/*
 * Gives a fuzz target one client session, created on first use and current from then on for the
 * thread that asked first; the functions below reach it through the same accessor.
 */
#include "udf_host.h"

#include "error_log.h"
#include "session.h"

namespace {

/* The one session every call runs in. */
THD &session() {
  static THD thd;
  // Constructed after thd, so it is destroyed before the session it points to.
  static quarn::Current_session current(&thd);
  return thd;
}

}  // namespace

namespace udf_host {

registry_bootstrap_service *bootstrap() {
  session();
  return quarn::registry_bootstrap();
}

void set_super(bool granted) {
  session().context.global_access = granted ? QUARN_SUPER_ACL : 0;
}

long outstanding_handles() { return quarn::outstanding_service_handles(); }

std::vector<std::string> take_warnings() {
  std::vector<std::string> out;
  for (const THD::Warning &w : session().warnings())
    out.push_back(std::to_string(w.code) + " " + w.text);
  session().clear_warnings();
  quarn::Error_log::instance().clear();
  return out;
}

}  // namespace udf_host
