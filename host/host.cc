/*
 * Ties the catalog, the default session and the statement runner into the one Host a process may
 * have at a time. Statements run one list at a time on the default session under a mutex, whereas
 * logins bypass that mutex and use only the catalog, so they can run beside statements on other
 * threads. The error log and the lock counts belong to the process, so a new Host resets them.
 */
#include "host.h"

#include <atomic>
#include <csignal>
#include <stdexcept>

#include "accounts.h"
#include "catalog.h"
#include "error_log.h"
#include "lock_instrumentation.h"
#include "memory_service.h"
#include "session.h"
#include "statements.h"

#ifndef QUARN_DEFAULT_PLUGIN_DIR
#error "QUARN_DEFAULT_PLUGIN_DIR must name the build's plug-in folder"
#endif

namespace quarn {
namespace {

// Claimed by the constructor and given back once the Host has been torn down or has failed to
// start.
std::atomic<bool> host_alive{false};

}  // namespace

// The parts of one Host: the catalog its statements and logins share, the
// default session and the runner of its statements.
class Host_impl {
 public:
  explicit Host_impl(const Host_options &options)
      : catalog_(options.plugin_dir.empty() ? QUARN_DEFAULT_PLUGIN_DIR
                                            : options.plugin_dir,
                 options.startup_options, options.startup_origins),
        statements_(catalog_, default_session_) {
    Error_log &log = Error_log::instance();
    // The log outlives each Host, so entries of an earlier one are dropped before the first line
    // of this one.
    log.clear();
    if (!log.set_destinations(options.error_log_file,
                              options.error_log_to_stderr,
                              options.error_log_to_syslog))
      throw std::runtime_error("Can't open the error log file '" +
                               options.error_log_file + "'");
    reset_lock_counts();
  }

  // Takes the statement mutex before the catalog lock, the same order as unknown_startup_options.
  // The plug-ins are cleared while the default session is current and the log destinations are
  // still open, so lines they write on the way out still reach the file.
  ~Host_impl() {
    Instrumented_lock_guard statements(statement_mutex_);
    Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
    Current_session session(&default_session_);
    catalog_.plugins.clear();
    catalog_.accounts.clear();
    Error_log::instance().set_destinations("", false, false);
  }

  Host_impl(const Host_impl &) = delete;
  Host_impl &operator=(const Host_impl &) = delete;

  std::vector<Statement_result> execute(std::string_view text,
                                        const Statement_sink &sink) {
    Instrumented_lock_guard statements(statement_mutex_);
    return statements_.execute(text, sink);
  }

  Login_result login(const std::string &user, const std::string &password,
                     const std::string &client_host) {
    return log_in(catalog_, user, password, client_host);
  }

  std::vector<Unknown_option> unknown_startup_options() {
    Instrumented_lock_guard statements(statement_mutex_);
    Rwlock_guard guard(catalog_.lock, Rwlock_guard::WRITE);
    return catalog_.plugins.unknown_startup_options();
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const THD::Warning &w : default_session_.warnings())
      out.push_back(std::string(warning_level_name(w.level)) + " " +
                    std::to_string(w.code) + " " + w.text);
    return out;
  }

 private:
  Instrumented_mutex statement_mutex_;  // one statement list at a time
  Catalog catalog_;
  THD default_session_;
  // Declared last because it is built from the catalog and the session above, and so is destroyed
  // before them.
  Statement_runner statements_;
};

Host::Host(const Host_options &options) {
  // The exchange claims the flag in one step, so of two threads constructing at once only one gets
  // through. The loser throws without clearing the flag, which belongs to the other Host.
  if (host_alive.exchange(true))
    throw std::logic_error("only one quarn::Host may exist at a time");
  // As a database server does: a write to a peer that has gone (a client,
  // or a directory a plug-in talks to) fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    impl_ = std::make_unique<Host_impl>(options);
  } catch (...) {
    // ~Host does not run when the constructor throws, so the claim has to be given back here or no
    // later Host could start.
    host_alive = false;
    throw;
  }
}

Host::~Host() {
  // Torn down before the flag is released, so a new Host cannot start while this one is still
  // clearing its plug-ins and closing the log.
  impl_.reset();
  host_alive = false;
}

std::vector<Statement_result> Host::execute(std::string_view statements) {
  return impl_->execute(statements, Statement_sink{});
}

std::vector<Statement_result> Host::execute(std::string_view statements,
                                            const Statement_sink &sink) {
  return impl_->execute(statements, sink);
}

Result_set Host::query(std::string_view statements) {
  Result_set last;
  // The list has already run when the results are looked at, so a throw does not undo earlier
  // statements. Statements without a result set are passed over: for 'SELECT 1; SELECT 2' followed
  // by one of those, the rows of SELECT 2 are returned.
  for (Statement_result &r : impl_->execute(statements, Statement_sink{})) {
    if (!r.ok) throw std::runtime_error(r.error);
    if (r.result) last = std::move(*r.result);
  }
  return last;
}

Login_result Host::login(const std::string &user, const std::string &password,
                         const std::string &client_host) {
  return impl_->login(user, password, client_host);
}

std::vector<Unknown_option> Host::unknown_startup_options() {
  return impl_->unknown_startup_options();
}

std::vector<Log_entry> Host::error_log() const {
  return Error_log::instance().snapshot();
}
void Host::clear_error_log() { Error_log::instance().clear(); }
std::vector<std::string> Host::warnings() const { return impl_->warnings(); }
Lock_counts Host::lock_counts(const std::string &lock_name) const {
  return lock_counts_of(lock_name);
}
long long Host::held_locks() const { return held_lock_count(); }
std::size_t Host::live_host_allocations() const { return live_blocks(); }

}  // namespace quarn
