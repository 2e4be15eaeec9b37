// Runs statement texts in the host's default session: parses them, takes
// the catalog lock each one needs and hands it to the part of the host that
// does the work (plug-ins, variables, accounts, SELECT).
#ifndef QUARN_HOST_STATEMENTS_H
#define QUARN_HOST_STATEMENTS_H

#include <string_view>
#include <vector>

#include "catalog.h"
#include "host.h"
#include "statement.h"

struct THD;

namespace quarn {

class Statement_runner {
 public:
  // `catalog` and `session` outlive the runner.
  Statement_runner(Catalog &catalog, THD &session)
      : catalog_(catalog), session_(session) {}
  Statement_runner(const Statement_runner &) = delete;
  Statement_runner &operator=(const Statement_runner &) = delete;

  // As Host::execute. Not thread-safe: one statement list at a time (the
  // host serialises them); logins on other threads may run meanwhile.
  std::vector<Statement_result> execute(std::string_view text,
                                        const Statement_sink &sink);

 private:
  void run(const Statement &statement, Statement_result &r,
           const Statement_sink &sink);

  void handle(const Install_plugin &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Uninstall_plugin &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Show_plugins &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Create_function &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Drop_function &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Select_statement &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Set_global &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Show_variables &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Show_status &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Show_warnings &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Create_user &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Drop_user &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Login &s, Statement_result &r, const Statement_sink &sink);
  void handle(const Grant_super &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Grant_proxy &s, Statement_result &r,
              const Statement_sink &sink);
  void handle(const Show_grants &s, Statement_result &r,
              const Statement_sink &sink);

  Catalog &catalog_;
  THD &session_;
};

}  // namespace quarn

#endif
