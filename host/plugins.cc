#include "plugins.h"

#include <algorithm>
#include <set>

#include "error_log.h"
#include "host/auth.h"
#include "host/log.h"
#include "host/plugin.h"
#include "host/sysvar.h"
#include "status_variables.h"
#include "system_variables.h"
#include "text.h"

namespace quarn {
namespace {

// Declarations are walked up to the all-zero record; a library without one
// is not read past this many records.
constexpr int MAX_DECLARATIONS = 256;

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

}  // namespace

Plugins::Plugins(std::string plugin_dir,
                 const std::map<std::string, std::string> &startup_options,
                 const std::map<std::string, std::string> &startup_origins,
                 System_variables &variables, Status_variables &status)
    : plugin_dir_(std::move(plugin_dir)),
      variables_(variables),
      status_(status) {
  constexpr std::string_view loose = "loose_";
  for (const auto &[given, value] : startup_options) {
    Startup_option option;
    option.given = given;
    option.name = lower(given);
    option.loose = option.name.size() > loose.size() &&
                   option.name.compare(0, loose.size(), loose) == 0;
    if (option.loose) option.name.erase(0, loose.size());
    auto origin = startup_origins.find(given);
    option.origin =
        origin == startup_origins.end() ? "start-up options" : origin->second;
    // A value given without "loose_" wins over one given with it.
    if (!option.loose || startup_options_.count(option.name) == 0)
      startup_options_[option.name] = value;
    startup_.push_back(std::move(option));
  }
}

namespace {

bool starts_with_prefix(const std::string &name, const std::string &plugin) {
  return name.size() > plugin.size() + 1 &&
         name.compare(0, plugin.size(), plugin) == 0 &&
         name[plugin.size()] == '_';
}

}  // namespace

// The start-up options that carry the prefix of `decl` (and of no plug-in
// with a longer name that shares it, such as host_sample_auth for
// host_sample) must name one of its variables.
bool Plugins::check_startup_options(const st_plugin &decl,
                                    const st_plugin *decls,
                                    std::string &error) {
  const std::string plugin = lower(decl.name);
  std::vector<std::string> longer;
  auto note = [&](const char *other) {
    std::string o = lower(other);
    if (o.size() > plugin.size() && starts_with_prefix(o, plugin))
      longer.push_back(o);
  };
  for (int i = 0; i < MAX_DECLARATIONS; ++i) {
    if (decls[i].type == 0 && decls[i].name == nullptr) break;
    if (decls[i].name != nullptr) note(decls[i].name);
  }
  for (const auto &p : plugins_) note(p->name.c_str());
  std::set<std::string> declared;
  for (int i = 0; decl.system_vars != nullptr &&
                  decl.system_vars[i] != nullptr && i < 1024;
       ++i)
    if (decl.system_vars[i]->name != nullptr)
      declared.insert(plugin + "_" + lower(decl.system_vars[i]->name));

  std::string unknown;
  for (Startup_option &o : startup_) {
    if (!starts_with_prefix(o.name, plugin) || declared.count(o.name) != 0)
      continue;
    if (std::any_of(longer.begin(), longer.end(), [&](const std::string &l) {
          return starts_with_prefix(o.name, l);
        }))
      continue;
    o.settled = true;
    if (o.loose) {
      Error_log::instance().host_line(
          QUARN_LOG_PRIO_WARNING, "Start-up option '" + o.given + "' (" +
                                      o.origin + ") ignored: plug-in '" +
                                      decl.name + "' declares no variable '" +
                                      o.name + "'");
      continue;
    }
    unknown += (unknown.empty() ? "" : "; ") + std::string("unknown option '") +
               o.given + "' (" + o.origin + ")";
  }
  if (unknown.empty()) return true;
  // The refusal is the report: the plug-in's own names are not unknown.
  for (Startup_option &o : startup_)
    if (declared.count(o.name) != 0) o.settled = true;
  error = "Plug-in '" + std::string(decl.name) +
          "' is not installed: " + unknown + "; it declares no such variable";
  return false;
}

std::vector<Unknown_option> Plugins::unknown_startup_options() {
  std::vector<Unknown_option> out;
  for (Startup_option &o : startup_) {
    if (o.settled) continue;
    o.settled = true;
    out.push_back(Unknown_option{o.given, o.origin, o.loose});
  }
  std::sort(out.begin(), out.end(),
            [](const Unknown_option &a, const Unknown_option &b) {
              return a.name < b.name;
            });
  return out;
}

Plugins::~Plugins() { clear(); }

std::shared_ptr<Installed_plugin> Plugins::find(const std::string &name) const {
  std::string key = lower(name);
  for (const auto &p : plugins_)
    if (lower(p->name) == key) return p;
  return nullptr;
}

// The library of INSTALL PLUGIN / CREATE FUNCTION: a bare file name from
// the plug-in folder, a name with a '/' as given.
std::shared_ptr<Plugin_library> Plugins::open_library(const std::string &soname,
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
void Plugins::stop(Installed_plugin &p) {
  if (p.decl->deinit != nullptr) p.decl->deinit(&p);
  variables_.withdraw(p.name);
  status_.withdraw(p.name);
  Error_log::instance().host_line(QUARN_LOG_PRIO_INFORMATION,
                                  "Plug-in '" + p.name + "' uninstalled");
}

bool Plugins::install(const std::string &name, const std::string &soname,
                      std::string &error) {
  if (find(name) != nullptr) {
    error = "Plug-in '" + name + "' is already installed";
    return false;
  }
  auto library = open_library(soname, error);
  if (library == nullptr) return false;
  st_plugin *decls = library->declarations(error);
  if (decls == nullptr) return false;
  st_plugin *decl = nullptr;
  for (int i = 0; i < MAX_DECLARATIONS; ++i) {
    if (decls[i].type == 0 && decls[i].name == nullptr) break;
    if (decls[i].name != nullptr && lower(decls[i].name) == lower(name)) {
      decl = &decls[i];
      break;
    }
  }
  if (decl == nullptr) {
    error = "Library '" + library->path() + "' declares no plug-in named '" +
            name + "'";
    return false;
  }
  if (decl->type == QUARN_AUTHENTICATION_PLUGIN) {
    auto *d = static_cast<st_auth_descriptor *>(decl->info);
    if (d == nullptr ||
        (d->interface_version >> 8) != (QUARN_AUTH_INTERFACE_VERSION >> 8) ||
        d->authenticate_user == nullptr) {
      error = "Plug-in '" + name +
              "' is refused: its authentication descriptor is missing, "
              "of another interface "
              "version or has no authenticate_user";
      return false;
    }
  }
  if (!check_startup_options(*decl, decls, error)) return false;
  auto plugin = std::make_shared<Installed_plugin>();
  plugin->name = decl->name;
  plugin->library = library;
  plugin->decl = decl;
  if (!variables_.publish(plugin->name, decl->system_vars, startup_options_,
                          error)) {
    error = "Plug-in '" + name + "' is not installed: " + error;
    return false;
  }
  if (!status_.publish(plugin->name, decl->status_vars, error)) {
    variables_.withdraw(plugin->name);
    error = "Plug-in '" + name + "' is not installed: " + error;
    return false;
  }
  if (decl->init != nullptr) {
    int rc = decl->init(plugin.get());
    if (rc != 0) {
      variables_.withdraw(plugin->name);
      status_.withdraw(plugin->name);
      error = "Plug-in '" + name + "' initialization failed (init returned " +
              std::to_string(rc) + ")";
      return false;
    }
  }
  plugins_.push_back(plugin);
  const std::string prefix = lower(plugin->name) + "_";
  for (Startup_option &o : startup_)
    if (!o.settled && o.name.compare(0, prefix.size(), prefix) == 0 &&
        variables_.declares(o.name))
      o.settled = true;
  Error_log::instance().host_line(QUARN_LOG_PRIO_INFORMATION,
                                  "Plug-in '" + plugin->name +
                                      "' installed from '" + library->path() +
                                      "'");
  return true;
}

bool Plugins::uninstall(const std::string &name, std::string &error) {
  auto plugin = find(name);
  if (plugin == nullptr) {
    error = "Plug-in '" + name + "' is not installed";
    return false;
  }
  if (plugin->logins > 0) {
    error = "Plug-in '" + name + "' is busy with logins; try again";
    return false;
  }
  if (plugin->decl->check_uninstall != nullptr &&
      plugin->decl->check_uninstall(plugin.get()) != 0) {
    error = "Plug-in '" + name + "' refused to be uninstalled";
    return false;
  }
  stop(*plugin);
  std::erase(plugins_, plugin);
  return true;
}

void Plugins::clear() {
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) stop(**it);
  plugins_.clear();
  functions_.clear();
}

std::vector<std::vector<Cell>> Plugins::show() const {
  std::vector<std::vector<Cell>> rows;
  for (const auto &p : plugins_) {
    unsigned v = p->decl->version;
    std::string file = p->library->path();
    file = file.substr(file.rfind('/') + 1);
    rows.push_back({p->name, std::string("ACTIVE"),
                    std::string(type_name(p->decl->type)), file,
                    std::to_string(v >> 8) + "." + std::to_string(v & 0xff)});
  }
  return rows;
}

bool Plugins::create_function(const std::string &name, bool returns_integer,
                              const std::string &soname, std::string &error) {
  std::string key = lower(name);
  if (functions_.count(key) != 0) {
    error = "Function '" + name + "' already exists";
    return false;
  }
  auto library = open_library(soname, error);
  if (library == nullptr) return false;
  Loadable_function f;
  f.name = name;
  f.returns_integer = returns_integer;
  f.library = library;
  void *row = library->symbol(name.c_str());
  f.init =
      reinterpret_cast<udf_init_fn>(library->symbol((name + "_init").c_str()));
  f.deinit = reinterpret_cast<udf_deinit_fn>(
      library->symbol((name + "_deinit").c_str()));
  const std::string missing = row == nullptr      ? name
                              : f.init == nullptr ? name + "_init"
                                                  : "";
  if (!missing.empty()) {
    error = "Can't find symbol '" + missing + "' in library '" +
            library->path() + "'";
    return false;
  }
  if (returns_integer)
    f.int_row = reinterpret_cast<udf_int_fn>(row);
  else
    f.string_row = reinterpret_cast<udf_string_fn>(row);
  functions_.emplace(key, std::move(f));
  return true;
}

bool Plugins::drop_function(const std::string &name, std::string &error) {
  if (functions_.erase(lower(name)) != 0) return true;
  error = "Function '" + name + "' does not exist";
  return false;
}

}  // namespace quarn
