// quarn-host: runs statements against the stand-in host.
//
//   quarn-host [options] [-e 'STATEMENTS' | SCRIPT]   (default: stdin)
//   --batch               one tab-separated line per row, NULL as NULL
//   --skip-column-names   no heading line
//   --set NAME=VALUE      start-up option of a plug-in variable (repeatable)
//   --defaults-file=FILE  start-up options from FILE (option_file.h), which
//                         must be private; where it stands among the --set
//                         options, as if its lines were given there
//   --no-defaults         no default option file
//   --print-defaults      print the start-up options that would apply
//                         (secrets as *****) and exit
//   --plugin-dir=DIR      folder for bare library file names
//   --log-error=FILE      append the error log to FILE
//   --log-error-stderr    write the error log to standard error
//   --no-history          at a terminal, no history file
//   --version             prints "quarn-host VERSION"
// Without --defaults-file or --no-defaults, the default option files are
// read first, when they exist: the system's (QUARN_SYSTEM_OPTION_FILE,
// /etc/quarn/quarn-host.cnf) and then ~/.quarn-host.cnf. A start-up option
// that no plug-in installed by the end of the run declares is reported on
// standard error then, and makes the exit status 1 unless it was given as
// loose_NAME (a warning).
// Statements from a script or standard input run one by one as each ';' is
// read; at a terminal there is a prompt with line editing and history
// (~/.quarn_history). SOURCE 'file' and "\. file" run a script from inside
// the input. Without a --log-error option the error log is not shown. A
// failed statement prints "ERROR at statement N: text" (inside a sourced
// file "ERROR at statement N of 'FILE': text") on standard error and the
// next one runs; the exit status is 1 when any statement failed, an option
// file cannot be used or a start-up option is unknown, 2 on bad usage. A --set
// of a variable that holds a secret warns on standard error that the value
// shows in the process list. Installed, its plug-in folder is the installed one
// (see installed_plugin_dir); in the build tree, the build's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "option_file.h"
#include "quarn_version.h"
#include "script_runner.h"
#include "terminal_session.h"
#include "text.h"

namespace {

void usage() {
  std::cerr << "usage: quarn-host [--batch] [--skip-column-names] [--set "
               "NAME=VALUE]...\n"
               "                  [--defaults-file=FILE | --no-defaults] "
               "[--print-defaults]\n"
               "                  [--plugin-dir=DIR] [--log-error=FILE | "
               "--log-error-stderr]\n"
               "                  [--no-history] [-e 'STATEMENTS' | SCRIPT]\n"
               "       quarn-host --version\n";
}

// The default plug-in folder of a quarn-host run from where it was
// installed: QUARN_PLUGIN_DIR_FROM_BIN from its own folder (for
// PREFIX/bin/quarn-host, PREFIX/LIBDIR/quarn/plugins). Empty when it runs
// from the build's bin folder, which keeps the host's default, the build's
// plug-in folder.
std::string installed_plugin_dir() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path bin = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (error || bin.empty() || fs::equivalent(bin, QUARN_BUILD_BIN_DIR, error))
    return "";
  return (bin / QUARN_PLUGIN_DIR_FROM_BIN).lexically_normal().string();
}

// The system's option file, read unless the command line names one or
// --no-defaults. The build for the tests takes it from the environment
// variable that QUARN_SYSTEM_OPTION_FILE_VARIABLE names (none when unset),
// so that they never depend on the machine's /etc.
std::string system_option_file() {
#ifdef QUARN_SYSTEM_OPTION_FILE_VARIABLE
  const char *file = std::getenv(QUARN_SYSTEM_OPTION_FILE_VARIABLE);
  return file == nullptr ? "" : file;
#else
  return QUARN_SYSTEM_OPTION_FILE;
#endif
}

// Options that take the next argument as their value when written without
// '='.
bool takes_value(const std::string &a) {
  return a == "-e" || a == "--set" || a == "--defaults-file" ||
         a == "--plugin-dir" || a == "--log-error";
}

// What --print-defaults shows: each start-up option as an option file line,
// a secret's value as *****.
void print_startup_options(const quarn::Host_options &options,
                           const std::vector<std::string> &files_read) {
  for (const std::string &file : files_read)
    std::cout << "# read " << file << "\n";
  for (const auto &[name, value] : options.startup_options)
    std::cout << name << " = "
              << (quarn::names_a_secret(name) ? "*****" : value) << "\n";
}

// The script given on the command line, closed at the end.
struct Script_file {
  int fd = -1;
  ~Script_file() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int main(int argc, char **argv) {
  quarn::Host_options options;
  quarn::Output_format format;
  bool history = true;
  std::optional<std::string> text;  // -e
  std::string script;               // SCRIPT
  Script_file script_file;
  bool print_defaults = false;
  std::vector<std::string> files_read;
  auto read_file = [&](const std::string &file, bool if_present) {
    std::string error;
    std::size_t before = options.startup_origins.size();
    bool present = access(file.c_str(), F_OK) == 0 || !if_present;
    if (!quarn::read_option_file(file, options.startup_options,
                                 options.startup_origins, error, if_present)) {
      std::cerr << "quarn-host: " << error << "\n";
      return false;
    }
    if (present || options.startup_origins.size() != before)
      files_read.push_back(file);
    return true;
  };
  bool defaults = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-defaults" || a == "--defaults-file" ||
        a.rfind("--defaults-file=", 0) == 0)
      defaults = false;
    if (takes_value(a)) ++i;
  }
  if (defaults)
    for (const std::string &file :
         quarn::default_option_files(system_option_file()))
      if (!file.empty() && !read_file(file, true)) return 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value_of = [&](const std::string &prefix, std::string &out) {
      if (a.rfind(prefix + "=", 0) == 0) {
        out = a.substr(prefix.size() + 1);
        return true;
      }
      if (a == prefix && i + 1 < argc) {
        out = argv[++i];
        return true;
      }
      return false;
    };
    bool have_input = text || !script.empty();
    std::string v;
    if (a == "--batch" || a == "-B") {
      format.batch = true;
    } else if (a == "--skip-column-names" || a == "-N") {
      format.headings = false;
    } else if (a == "--no-history") {
      history = false;
    } else if (a == "--log-error-stderr") {
      options.error_log_to_stderr = true;
    } else if (value_of("--log-error", v)) {
      options.error_log_file = v;
    } else if (value_of("--plugin-dir", v)) {
      options.plugin_dir = v;
    } else if (value_of("--defaults-file", v)) {
      if (!read_file(v, false)) return 1;
    } else if (a == "--no-defaults") {
    } else if (a == "--print-defaults") {
      print_defaults = true;
    } else if (value_of("--set", v)) {
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "quarn-host: --set needs NAME=VALUE, got '" << v << "'\n";
        return 2;
      }
      if (quarn::names_a_secret(v.substr(0, eq)))
        std::cerr << "quarn-host: warning: the value of " << v.substr(0, eq)
                  << " given with --set is visible to other users of this "
                     "machine (in the process list); give it in a private "
                     "option file with --defaults-file=FILE instead\n";
      options.startup_options[v.substr(0, eq)] = v.substr(eq + 1);
      options.startup_origins[v.substr(0, eq)] = "--set";
    } else if (a == "-e" && i + 1 < argc && !have_input) {
      text = argv[++i];
    } else if (a == "--version") {
      std::cout << "quarn-host " << QUARN_VERSION_STRING << "\n";
      return 0;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] != '-' && !have_input) {
      script_file.fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
      if (script_file.fd < 0) {
        std::cerr << "quarn-host: can't read script '" << a << "'\n";
        return 2;
      }
      script = a;
    } else {
      std::cerr << "quarn-host: unexpected argument '" << a << "'\n";
      usage();
      return 2;
    }
  }

  if (print_defaults) {
    print_startup_options(options, files_read);
    return 0;
  }
  if (options.plugin_dir.empty()) options.plugin_dir = installed_plugin_dir();
  try {
    quarn::Host host(options);
    quarn::Script_runner runner(host, format);
    if (text) {
      runner.run_text(*text);
    } else if (script.empty() && isatty(STDIN_FILENO)) {
      quarn::run_terminal_session(runner,
                                  history ? quarn::default_history_file() : "");
    } else if (int error = runner.run_descriptor(
                   script.empty() ? STDIN_FILENO : script_file.fd);
               error != 0) {
      std::cerr << "quarn-host: can't read '"
                << (script.empty() ? "standard input" : script)
                << "': " << quarn::error_text(error) << "\n";
      return 1;
    }
    if (runner.output_lost())
      std::cerr << "quarn-host: standard output was closed; no further "
                   "statement ran\n";
    bool unknown = false;
    for (const quarn::Unknown_option &o : host.unknown_startup_options()) {
      std::cerr << "quarn-host: " << (o.loose ? "warning: " : "")
                << "unknown option '" << o.name << "' (" << o.origin
                << "): no installed plug-in declares it\n";
      unknown = unknown || !o.loose;
    }
    return runner.any_failed() || unknown ? 1 : 0;
  } catch (const std::exception &e) {
    std::cerr << "quarn-host: " << e.what() << "\n";
    return 2;
  }
}
