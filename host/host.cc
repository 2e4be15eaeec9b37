#include "host.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <shared_mutex>
#include <stdexcept>

#include "bounded_copy.h"
#include "error_log.h"
#include "host/auth.h"
#include "host/log.h"
#include "host/plugin.h"
#include "lock_instrumentation.h"
#include "memory_service.h"
#include "plugin_library.h"
#include "select_executor.h"
#include "session.h"
#include "statement_parser.h"
#include "system_variables.h"
#include "text.h"

#ifndef QUARN_DEFAULT_PLUGIN_DIR
#error "QUARN_DEFAULT_PLUGIN_DIR must name the build's plug-in folder"
#endif

namespace quarn {
namespace {

std::atomic<bool> host_alive{false};

// Declarations are walked up to the all-zero record; a library without one
// is not read past this many records.
constexpr int MAX_DECLARATIONS = 256;
constexpr unsigned int AUTH_STRING_CAPACITY = 4096;

// Plug-ins receive account names and client hosts as C strings: a zero byte
// would cut 'dave\0evil' to 'dave', another account's name.
const char *const ZERO_BYTE_IN_NAME = "an account name cannot hold a zero byte";
const char *const ZERO_BYTE_IN_HOST = "a client host cannot hold a zero byte";

std::string refused_account(std::string_view name) {
  return "User '" + visible_text(name) + "' is refused: " + ZERO_BYTE_IN_NAME;
}

const char *type_name(int type) {
  switch (type) {
    case QUARN_DAEMON_PLUGIN:
      return "DAEMON";
    case QUARN_AUTHENTICATION_PLUGIN:
      return "AUTHENTICATION";
    default:
      return "OTHER";
  }
}

// The channel of one login: delivers the client's one packet (the clear
// password and a zero byte), then reports the client gone.
struct Login_channel {
  plugin_vio vio;  // first member: the plug-in sees this address
  std::string packet;
  bool delivered = false;

  static int read_packet(plugin_vio *vio, unsigned char **buf) {
    auto *self = reinterpret_cast<Login_channel *>(vio);
    if (self->delivered || buf == nullptr) return -1;
    self->delivered = true;
    *buf = reinterpret_cast<unsigned char *>(self->packet.data());
    return static_cast<int>(self->packet.size());
  }
  static int write_packet(plugin_vio *, const unsigned char *, int packet_len) {
    return packet_len < 0 ? 1 : 0;
  }
};

}  // namespace

struct Installed_plugin {
  std::string name;  // as declared
  std::shared_ptr<Plugin_library> library;
  st_plugin *decl = nullptr;
  std::atomic<int> logins{0};  // logins running in its authenticate_user
};

struct Account {
  std::string name;
  std::string plugin;  // lower-case plug-in name
  std::string auth_string;
};

class Host_impl {
 public:
  explicit Host_impl(Host_options options) : options_(std::move(options)) {
    plugin_dir_ = options_.plugin_dir.empty() ? QUARN_DEFAULT_PLUGIN_DIR
                                              : options_.plugin_dir;
    Error_log &log = Error_log::instance();
    log.clear();
    if (!log.set_destinations(options_.error_log_file,
                              options_.error_log_to_stderr))
      throw std::runtime_error("Can't open the error log file '" +
                               options_.error_log_file + "'");
    reset_lock_counts();
  }

  ~Host_impl() {
    std::lock_guard<std::mutex> statements(statement_mutex_);
    std::unique_lock<std::shared_mutex> guard(catalog_);
    Current_session session(&default_session_);
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) stop(**it);
    plugins_.clear();
    functions_.clear();
    accounts_.clear();
    Error_log::instance().set_destinations("", false);
  }

  std::vector<Statement_result> execute(std::string_view text,
                                        const Statement_sink &sink) {
    std::lock_guard<std::mutex> statements(statement_mutex_);
    Current_session session(&default_session_);
    std::vector<Statement_result> results;
    std::vector<Parsed_statement> parsed = parse_statements(text);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      Parsed_statement &p = parsed[i];
      Statement_result r;
      r.statement = p.text;
      if (!(p.statement && std::holds_alternative<Show_warnings>(*p.statement)))
        default_session_.clear_warnings();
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

  // `refusal` (when given) receives why the login was refused before any
  // plug-in saw it; it stays empty for logins the plug-in decided.
  Login_result login(const std::string &user, const std::string &password,
                     const std::string &client_host,
                     std::string *refusal = nullptr) {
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
      std::shared_lock<std::shared_mutex> guard(catalog_);
      auto account = accounts_.find(user);
      if (account == accounts_.end()) return result;
      plugin = find_plugin(account->second.plugin);
      if (plugin == nullptr ||
          plugin->decl->type != QUARN_AUTHENTICATION_PLUGIN) {
        Error_log::instance().host_line(
            QUARN_LOG_PRIO_WARNING,
            "Login of '" + user + "' refused: its authentication plug-in '" +
                account->second.plugin + "' is not installed");
        return result;
      }
      auth_string = account->second.auth_string;
      ++plugin->logins;
    }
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
    info.user_name = user.c_str();
    info.auth_string = auth_string.c_str();
    info.auth_string_length = static_cast<unsigned int>(auth_string.size());
    bounded_copy(info.authenticated_as, user);
    info.external_user[0] = '\0';
    info.password_used = 0;
    info.host_or_ip = client_host.c_str();

    auto *descriptor = static_cast<st_auth_descriptor *>(plugin->decl->info);
    int rc = descriptor->authenticate_user(&channel.vio, &info);
    if (rc != QUARN_AUTH_ACCEPT) return result;
    result.accepted = true;
    result.authenticated_as = std::string(field_text(info.authenticated_as));
    result.external_user = std::string(field_text(info.external_user));
    return result;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const THD::Warning &w : default_session_.warnings())
      out.push_back(std::string(warning_level_name(w.level)) + " " +
                    std::to_string(w.code) + " " + w.text);
    return out;
  }

 private:
  std::shared_ptr<Installed_plugin> find_plugin(const std::string &name) const {
    std::string key = lower(name);
    for (const auto &p : plugins_)
      if (lower(p->name) == key) return p;
    return nullptr;
  }

  // The library of INSTALL PLUGIN / CREATE FUNCTION: a bare file name from
  // the plug-in folder, a name with a '/' as given.
  std::shared_ptr<Plugin_library> open_library(const std::string &soname,
                                               std::string &error) {
    if (has_zero_byte(soname)) {
      // The system would stop the file name at the zero byte and load another
      // library.
      error = "Can't open shared library '" + visible_text(soname) +
              "': its file name holds a zero byte";
      return nullptr;
    }
    return libraries_.open(soname.find('/') != std::string::npos
                               ? soname
                               : plugin_dir_ + "/" + soname,
                           error);
  }

  // Deinit and withdrawal of the variables (the library is let go when the
  // caller drops the plug-in).
  void stop(Installed_plugin &p) {
    if (p.decl->deinit != nullptr) p.decl->deinit(&p);
    variables_.withdraw(p.name);
    Error_log::instance().host_line(QUARN_LOG_PRIO_INFORMATION,
                                    "Plug-in '" + p.name + "' uninstalled");
  }

  static bool fail(Statement_result &r, std::string error) {
    r.ok = false;
    r.error = std::move(error);
    return false;
  }

  static Result_set table(std::vector<std::string> columns,
                          std::vector<std::vector<Cell>> rows) {
    Result_set set;
    set.columns = std::move(columns);
    set.rows = std::move(rows);
    return set;
  }

  // Hands a finished small result to the sink when it streams rows.
  static void deliver(Statement_result &r, Result_set set,
                      const Statement_sink &sink) {
    if (sink.on_columns) sink.on_columns(set.columns);
    if (sink.on_row) {
      for (const auto &row : set.rows) sink.on_row(row);
      set.rows.clear();
    }
    r.result = std::move(set);
  }

  void run(const Statement &statement, Statement_result &r,
           const Statement_sink &sink) {
    std::visit([&](const auto &s) { handle(s, r, sink); }, statement);
  }

  void handle(const Install_plugin &s, Statement_result &r,
              const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    if (find_plugin(s.name) != nullptr) {
      fail(r, "Plug-in '" + s.name + "' is already installed");
      return;
    }
    std::string error;
    auto library = open_library(s.soname, error);
    if (library == nullptr) {
      fail(r, error);
      return;
    }
    st_plugin *decls = library->declarations(error);
    if (decls == nullptr) {
      fail(r, error);
      return;
    }
    st_plugin *decl = nullptr;
    for (int i = 0; i < MAX_DECLARATIONS; ++i) {
      if (decls[i].type == 0 && decls[i].name == nullptr) break;
      if (decls[i].name != nullptr && lower(decls[i].name) == lower(s.name)) {
        decl = &decls[i];
        break;
      }
    }
    if (decl == nullptr) {
      fail(r, "Library '" + library->path() + "' declares no plug-in named '" +
                  s.name + "'");
      return;
    }
    if (decl->type == QUARN_AUTHENTICATION_PLUGIN) {
      auto *d = static_cast<st_auth_descriptor *>(decl->info);
      if (d == nullptr ||
          (d->interface_version >> 8) != (QUARN_AUTH_INTERFACE_VERSION >> 8) ||
          d->authenticate_user == nullptr) {
        fail(r, "Plug-in '" + s.name +
                    "' is refused: its authentication descriptor is missing, "
                    "of another interface "
                    "version or has no authenticate_user");
        return;
      }
    }
    auto plugin = std::make_shared<Installed_plugin>();
    plugin->name = decl->name;
    plugin->library = library;
    plugin->decl = decl;
    if (!variables_.publish(plugin->name, decl->system_vars,
                            options_.startup_options, error)) {
      fail(r, "Plug-in '" + s.name + "' is not installed: " + error);
      return;
    }
    if (decl->init != nullptr) {
      int rc = decl->init(plugin.get());
      if (rc != 0) {
        variables_.withdraw(plugin->name);
        fail(r, "Plug-in '" + s.name +
                    "' initialization failed (init returned " +
                    std::to_string(rc) + ")");
        return;
      }
    }
    plugins_.push_back(plugin);
    Error_log::instance().host_line(QUARN_LOG_PRIO_INFORMATION,
                                    "Plug-in '" + plugin->name +
                                        "' installed from '" + library->path() +
                                        "'");
  }

  void handle(const Uninstall_plugin &s, Statement_result &r,
              const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    auto plugin = find_plugin(s.name);
    if (plugin == nullptr) {
      fail(r, "Plug-in '" + s.name + "' is not installed");
      return;
    }
    if (plugin->logins > 0) {
      fail(r, "Plug-in '" + s.name + "' is busy with logins; try again");
      return;
    }
    if (plugin->decl->check_uninstall != nullptr &&
        plugin->decl->check_uninstall(plugin.get()) != 0) {
      fail(r, "Plug-in '" + s.name + "' refused to be uninstalled");
      return;
    }
    stop(*plugin);
    std::erase(plugins_, plugin);
  }

  void handle(const Show_plugins &, Statement_result &r,
              const Statement_sink &sink) {
    std::shared_lock<std::shared_mutex> guard(catalog_);
    std::vector<std::vector<Cell>> rows;
    for (const auto &p : plugins_) {
      unsigned v = p->decl->version;
      std::string file = p->library->path();
      file = file.substr(file.rfind('/') + 1);
      rows.push_back({p->name, std::string("ACTIVE"),
                      std::string(type_name(p->decl->type)), file,
                      std::to_string(v >> 8) + "." + std::to_string(v & 0xff)});
    }
    deliver(r,
            table({"Name", "Status", "Type", "Library", "Version"},
                  std::move(rows)),
            sink);
  }

  void handle(const Create_function &s, Statement_result &r,
              const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    std::string key = lower(s.name);
    if (functions_.count(key) != 0) {
      fail(r, "Function '" + s.name + "' already exists");
      return;
    }
    std::string error;
    auto library = open_library(s.soname, error);
    if (library == nullptr) {
      fail(r, error);
      return;
    }
    Loadable_function f;
    f.name = s.name;
    f.returns_integer = s.returns_integer;
    f.library = library;
    void *row = library->symbol(s.name.c_str());
    f.init = reinterpret_cast<udf_init_fn>(
        library->symbol((s.name + "_init").c_str()));
    f.deinit = reinterpret_cast<udf_deinit_fn>(
        library->symbol((s.name + "_deinit").c_str()));
    const std::string missing = row == nullptr      ? s.name
                                : f.init == nullptr ? s.name + "_init"
                                                    : "";
    if (!missing.empty()) {
      fail(r, "Can't find symbol '" + missing + "' in library '" +
                  library->path() + "'");
      return;
    }
    if (s.returns_integer)
      f.int_row = reinterpret_cast<udf_int_fn>(row);
    else
      f.string_row = reinterpret_cast<udf_string_fn>(row);
    functions_.emplace(key, std::move(f));
  }

  void handle(const Drop_function &s, Statement_result &r,
              const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    if (functions_.erase(lower(s.name)) == 0)
      fail(r, "Function '" + s.name + "' does not exist");
  }

  void handle(const Select_statement &s, Statement_result &r,
              const Statement_sink &sink) {
    std::shared_lock<std::shared_mutex> guard(catalog_);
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
    if (!run_select(s, functions_, output, error)) {
      fail(r, error);
      return;
    }
    r.result = std::move(set);
  }

  void handle(const Set_global &s, Statement_result &r,
              const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    Variable_value value;
    value.kind = s.kind == Set_global::INTEGER      ? Variable_value::INTEGER
                 : s.kind == Set_global::NULL_VALUE ? Variable_value::NULL_VALUE
                                                    : Variable_value::STRING;
    value.text = s.text;
    value.integer = s.integer;
    std::string error;
    if (!variables_.assign(s.name, value, &default_session_, error))
      fail(r, error);
  }

  void handle(const Show_variables &s, Statement_result &r,
              const Statement_sink &sink) {
    std::shared_lock<std::shared_mutex> guard(catalog_);
    deliver(r, table({"Variable_name", "Value"}, variables_.show(s.like)),
            sink);
  }

  void handle(const Show_warnings &, Statement_result &r,
              const Statement_sink &sink) {
    std::vector<std::vector<Cell>> rows;
    for (const THD::Warning &w : default_session_.warnings())
      rows.push_back({std::string(warning_level_name(w.level)),
                      std::to_string(w.code), w.text});
    deliver(r, table({"Level", "Code", "Message"}, std::move(rows)), sink);
  }

  void handle(const Create_user &s, Statement_result &r,
              const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    if (has_zero_byte(s.name)) {
      fail(r, refused_account(s.name));
      return;
    }
    if (accounts_.count(s.name) != 0) {
      fail(r, "User '" + s.name + "' already exists");
      return;
    }
    auto plugin = find_plugin(s.plugin);
    if (plugin == nullptr ||
        plugin->decl->type != QUARN_AUTHENTICATION_PLUGIN) {
      fail(r, "'" + s.plugin + "' is not an installed authentication plug-in");
      return;
    }
    auto *d = static_cast<st_auth_descriptor *>(plugin->decl->info);
    std::string given = s.auth_string.value_or("");
    std::string stored = given;
    if (d->generate_authentication_string != nullptr) {
      std::vector<char> buffer(AUTH_STRING_CAPACITY, '\0');
      unsigned int length = AUTH_STRING_CAPACITY;
      if (d->generate_authentication_string(
              buffer.data(), &length, given.data(),
              static_cast<unsigned int>(given.size())) != 0 ||
          length > AUTH_STRING_CAPACITY) {
        fail(r, "Plug-in '" + plugin->name +
                    "' refused the authentication string of user '" + s.name +
                    "'");
        return;
      }
      stored.assign(buffer.data(), length);
    }
    if (d->validate_authentication_string != nullptr &&
        d->validate_authentication_string(
            stored.data(), static_cast<unsigned int>(stored.size())) != 0) {
      fail(r, "Plug-in '" + plugin->name +
                  "' found the authentication string of user '" + s.name +
                  "' invalid");
      return;
    }
    accounts_[s.name] = Account{s.name, lower(plugin->name), stored};
  }

  void handle(const Drop_user &s, Statement_result &r, const Statement_sink &) {
    std::unique_lock<std::shared_mutex> guard(catalog_);
    if (has_zero_byte(s.name))
      fail(r, refused_account(s.name));
    else if (accounts_.erase(s.name) == 0)
      fail(r, "User '" + s.name + "' does not exist");
  }

  void handle(const Login &s, Statement_result &r, const Statement_sink &sink) {
    std::string refusal;
    Login_result l = login(s.name, s.password, s.client_host, &refusal);
    if (!refusal.empty()) {
      fail(r, refusal);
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

  void handle(const Grant_super &s, Statement_result &,
              const Statement_sink &) {
    if (s.grant)
      default_session_.context.global_access |= QUARN_SUPER_ACL;
    else
      default_session_.context.global_access &= ~QUARN_SUPER_ACL;
  }

  Host_options options_;
  std::string plugin_dir_;
  Library_cache libraries_;
  std::mutex statement_mutex_;         // one statement list at a time
  mutable std::shared_mutex catalog_;  // guards everything below
  std::vector<std::shared_ptr<Installed_plugin>> plugins_;  // install order
  std::map<std::string, Loadable_function> functions_;      // lower-case name
  System_variables variables_;
  std::map<std::string, Account> accounts_;
  THD default_session_;
};

Host::Host(Host_options options) {
  if (host_alive.exchange(true))
    throw std::logic_error("only one quarn::Host may exist at a time");
  // As a database server does: a write to a peer that has gone (a client,
  // or a directory a plug-in talks to) fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    impl_ = std::make_unique<Host_impl>(std::move(options));
  } catch (...) {
    host_alive = false;
    throw;
  }
}

Host::~Host() {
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
