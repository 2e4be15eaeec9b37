#include "statements.h"

#include <stdexcept>

#include "select_executor.h"
#include "session.h"
#include "statement_parser.h"

namespace quarn {
namespace {

void fail(Statement_result &r, std::string error) {
  r.ok = false;
  r.error = std::move(error);
}

Result_set table(std::vector<std::string> columns,
                 std::vector<std::vector<Cell>> rows) {
  Result_set set;
  set.columns = std::move(columns);
  set.rows = std::move(rows);
  return set;
}

// Hands a finished small result to the sink when it streams rows.
void deliver(Statement_result &r, Result_set set, const Statement_sink &sink) {
  if (sink.on_columns) sink.on_columns(set.columns);
  if (sink.on_row) {
    for (const auto &row : set.rows) sink.on_row(row);
    set.rows.clear();
  }
  r.result = std::move(set);
}

}  // namespace

std::vector<Statement_result> Statement_runner::execute(
    std::string_view text, const Statement_sink &sink) {
  Current_session session(&session_);
  std::vector<Statement_result> results;
  std::vector<Parsed_statement> parsed = parse_statements(text);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    Parsed_statement &p = parsed[i];
    Statement_result r;
    r.statement = p.text;
    if (!(p.statement && std::holds_alternative<Show_warnings>(*p.statement)))
      session_.clear_warnings();
    if (!p.statement) {
      r.ok = false;
      r.error = "Syntax error: " + p.error;
    } else {
      try {
        run(*p.statement, r, sink);
      } catch (const std::exception &e) {
        r.ok = false;
        r.result.reset();
        r.error = std::string("Statement aborted: ") + e.what();
      }
    }
    if (sink.on_done) sink.on_done(i, r);
    results.push_back(std::move(r));
  }
  return results;
}

void Statement_runner::run(const Statement &statement, Statement_result &r,
                           const Statement_sink &sink) {
  std::visit([&](const auto &s) { handle(s, r, sink); }, statement);
}

void Statement_runner::handle(const Install_plugin &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  if (!catalog_.plugins.install(s.name, s.soname, error))
    fail(r, std::move(error));
}

void Statement_runner::handle(const Uninstall_plugin &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  if (!catalog_.plugins.uninstall(s.name, error)) fail(r, std::move(error));
}

void Statement_runner::handle(const Show_plugins &, Statement_result &r,
                              const Statement_sink &sink) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::READ);
  deliver(r,
          table({"Name", "Status", "Type", "Library", "Version"},
                catalog_.plugins.show()),
          sink);
}

void Statement_runner::handle(const Create_function &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  if (!catalog_.plugins.create_function(s.name, s.returns_integer, s.soname,
                                        error))
    fail(r, std::move(error));
}

void Statement_runner::handle(const Drop_function &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  if (!catalog_.plugins.drop_function(s.name, error)) fail(r, std::move(error));
}

void Statement_runner::handle(const Select_statement &s, Statement_result &r,
                              const Statement_sink &sink) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::READ);
  // The functions the SELECT calls may ask the accounts service, which
  // answers from the accounts this statement holds the lock over.
  struct Accounts_in_statement {
    THD &session;
    ~Accounts_in_statement() { session.accounts_in_statement = nullptr; }
  } in_statement{session_};
  session_.accounts_in_statement = &catalog_.accounts;
  Result_set set;
  Select_output output;
  output.columns = [&](const std::vector<std::string> &columns) {
    set.columns = columns;
    if (sink.on_columns) sink.on_columns(columns);
  };
  output.row = [&](const std::vector<Cell> &row) {
    if (sink.on_row)
      sink.on_row(row);
    else
      set.rows.push_back(row);
  };
  std::string error;
  if (!run_select(s, catalog_.plugins.functions(), output, error)) {
    fail(r, std::move(error));
    return;
  }
  r.result = std::move(set);
}

void Statement_runner::handle(const Set_global &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  Variable_value value;
  value.kind = s.kind == Set_global::INTEGER      ? Variable_value::INTEGER
               : s.kind == Set_global::NULL_VALUE ? Variable_value::NULL_VALUE
                                                  : Variable_value::STRING;
  value.text = s.text;
  value.integer = s.integer;
  std::string error;
  if (!catalog_.variables.assign(s.name, value, &session_, error))
    fail(r, std::move(error));
}

void Statement_runner::handle(const Show_variables &s, Statement_result &r,
                              const Statement_sink &sink) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::READ);
  deliver(r, table({"Variable_name", "Value"}, catalog_.variables.show(s.like)),
          sink);
}

void Statement_runner::handle(const Show_status &s, Statement_result &r,
                              const Statement_sink &sink) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::READ);
  deliver(r,
          table({"Variable_name", "Value"},
                catalog_.status.show(s.like, &session_)),
          sink);
}

void Statement_runner::handle(const Show_warnings &, Statement_result &r,
                              const Statement_sink &sink) {
  std::vector<std::vector<Cell>> rows;
  for (const THD::Warning &w : session_.warnings())
    rows.push_back({std::string(warning_level_name(w.level)),
                    std::to_string(w.code), w.text});
  deliver(r, table({"Level", "Code", "Message"}, std::move(rows)), sink);
}

void Statement_runner::handle(const Create_user &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  if (!catalog_.accounts.create(s.name, s.plugin, s.auth_string,
                                catalog_.plugins, error))
    fail(r, std::move(error));
}

void Statement_runner::handle(const Drop_user &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  if (!catalog_.accounts.drop(s.name, error)) fail(r, std::move(error));
}

void Statement_runner::handle(const Login &s, Statement_result &r,
                              const Statement_sink &sink) {
  std::string refusal;
  Login_result l =
      log_in(catalog_, s.name, s.password, s.client_host, &refusal);
  if (!refusal.empty()) {
    fail(r, std::move(refusal));
    return;
  }
  std::vector<Cell> row{std::string(l.accepted ? "accepted" : "rejected"),
                        std::nullopt, std::nullopt};
  if (l.accepted) {
    row[1] = l.authenticated_as;
    row[2] = l.external_user;
  }
  deliver(r, table({"result", "authenticated_as", "external_user"}, {row}),
          sink);
}

void Statement_runner::handle(const Grant_super &s, Statement_result &,
                              const Statement_sink &) {
  if (s.grant)
    session_.context.global_access |= QUARN_SUPER_ACL;
  else
    session_.context.global_access &= ~QUARN_SUPER_ACL;
}

void Statement_runner::handle(const Grant_proxy &s, Statement_result &r,
                              const Statement_sink &) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
  std::string error;
  bool done = s.grant
                  ? catalog_.accounts.grant_proxy(s.target, s.login, error)
                  : catalog_.accounts.revoke_proxy(s.target, s.login, error);
  if (!done) fail(r, std::move(error));
}

void Statement_runner::handle(const Show_grants &s, Statement_result &r,
                              const Statement_sink &sink) {
  Rwlock_guard guard(catalog_.lock, Rwlock_guard::READ);
  std::vector<std::string> grants;
  std::string error;
  if (!catalog_.accounts.grants_of(s.name, grants, error)) {
    fail(r, std::move(error));
    return;
  }
  std::vector<std::vector<Cell>> rows;
  for (std::string &grant : grants) rows.push_back({std::move(grant)});
  deliver(r, table({"Grants for " + s.name}, std::move(rows)), sink);
}

}  // namespace quarn
