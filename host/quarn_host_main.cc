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
//   --syslog              send the error log to the system log
//   --no-history          at a terminal, no history file
//   --version             prints "quarn-host VERSION"
//   -h, --help            lists the options (command_options) on stdout
// Without --defaults-file or --no-defaults, the default option files are
// read first, when they exist: the system's (QUARN_SYSTEM_OPTION_FILE,
// /etc/quarn/quarn-host.cnf) and then ~/.quarn-host.cnf. A start-up option
// that no plug-in installed by the end of the run declares is reported on
// standard error then, and makes the exit status 1 unless it was given as
// loose_NAME (a warning).
// Statements from a script or standard input run one by one as each ';' is
// read; at a terminal there is a prompt with line editing and history
// (~/.quarn_history). SOURCE 'file' and "\. file" run a script from inside
// the input. Without --log-error, --log-error-stderr or --syslog the error
// log goes to standard error. A failed statement prints "ERROR at statement
// N: text" (inside a sourced file "ERROR at statement N of 'FILE': text") on
// standard error and the next one runs. Exit status: a run that reads a
// script (-e, SCRIPT, piped input, --batch) exits 1 when any statement
// failed; an interactive session exits 0 however it ends, unless the
// client itself failed (its output was lost); 1 when the option file cannot
// be used or a start-up option is unknown, 2 on bad usage. A --set of a
// variable that holds a secret warns on standard error that the value shows in
// the process list. Installed, its plug-in folder is the installed one (see
// installed_plugin_dir); in the build tree, the build's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// The command's options, one row each: what --help lists, and the only
// names the parser in main() accepts (anything else that starts with '-' is
// refused before it is looked at), so that no option goes unlisted. `value`
// is how its argument is written after the name ("" for none); the parser
// takes --name=VALUE and --name VALUE alike (-e only as -e VALUE).
struct Option {
  const char *short_name;  // "-B", or nullptr
  const char *long_name;   // "--batch", or nullptr
  const char *value;
  const char *help;
};
constexpr Option command_options[] = {
    {"-B", "--batch", "", "tab-separated rows, NULL as NULL, no table"},
    {"-N", "--skip-column-names", "", "no heading line"},
    {"-e", nullptr, " 'STATEMENTS'",
     "run these statements, not a script or stdin"},
    {nullptr, "--set", " NAME=VALUE",
     "start-up option of a plug-in variable (repeatable)"},
    {nullptr, "--defaults-file", "=FILE",
     "start-up options from a private option file (no default files)"},
    {nullptr, "--no-defaults", "", "read no default option file"},
    {nullptr, "--print-defaults", "",
     "print the start-up options that would apply (secrets as *****), exit"},
    {nullptr, "--plugin-dir", "=DIR", "folder for bare library file names"},
    {nullptr, "--log-error", "=FILE", "append the error log to FILE"},
    {nullptr, "--log-error-stderr", "",
     "write the error log to standard error (the default)"},
    {nullptr, "--syslog", "", "send the error log to the system log"},
    {nullptr, "--no-history", "", "at a terminal, no history file"},
    {nullptr, "--version", "", "print \"quarn-host VERSION\" and exit"},
    {"-h", "--help", "", "print this list of options and exit"},
};

// The row that names the argument `a` (-x, --name, or --name=VALUE for a
// row with a value); nullptr when none does.
const Option *option_named(const std::string &a) {
  for (const Option &o : command_options) {
    if ((o.short_name != nullptr && a == o.short_name) ||
        (o.long_name != nullptr && a == o.long_name))
      return &o;
    if (o.long_name != nullptr && *o.value != '\0' &&
        a.rfind(std::string(o.long_name) + "=", 0) == 0)
      return &o;
  }
  return nullptr;
}

void usage() {
  std::cerr << "usage: quarn-host [OPTION]... [-e 'STATEMENTS' | SCRIPT]\n"
               "Try 'quarn-host --help' for the options.\n";
}

// --help: the synopsis, then one line per option, on standard output.
void print_help() {
  std::cout << "Usage: quarn-host [OPTION]... [-e 'STATEMENTS' | SCRIPT]\n"
               "Runs statements against the stand-in host and the plug-ins it "
               "loads: from -e,\n"
               "from SCRIPT, or from standard input (at a terminal, with a "
               "prompt).\n\n";
  for (const Option &o : command_options) {
    std::string names = o.short_name != nullptr ? o.short_name : "  ";
    if (o.long_name != nullptr)
      names += std::string(o.short_name != nullptr ? ", " : "  ") + o.long_name;
    names += o.value;
    names.resize(std::max<std::size_t>(names.size() + 1, 27), ' ');
    std::cout << "  " << names << o.help << "\n";
  }
  std::cout << "\nStatements, option files, the exit status and the files "
               "used: quarn-host(1).\n";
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

// Whether `a` is an option that takes the next argument as its value (one
// with a value, written without '=').
bool takes_value(const std::string &a) {
  const Option *o = option_named(a);
  return o != nullptr && *o->value != '\0' && a.find('=') == std::string::npos;
}

// What --print-defaults shows: each start-up option as an option file line,
// a secret's value as *****.
void print_startup_options(const quarn::Host_options &options,
                           const std::vector<std::string> &files_read) {
  for (const std::string &file : files_read)
    std::cout << "# read " << file << "\n";
  for (const auto &[name, value] : options.startup_options)
    std::cout << name << " = "
              << (quarn::names_a_secret(name) ? quarn::SECRET_SHOWN : value)
              << "\n";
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
  bool log_chosen = false;  // a --log-error, --log-error-stderr or --syslog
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
    auto unexpected = [&a] {
      std::cerr << "quarn-host: unexpected argument '" << a << "'\n";
      usage();
      return 2;
    };
    // An option --help does not list is refused before the chain below.
    if (a.size() > 1 && a[0] == '-' && option_named(a) == nullptr)
      return unexpected();
    if (a == "--batch" || a == "-B") {
      format.batch = true;
    } else if (a == "--skip-column-names" || a == "-N") {
      format.headings = false;
    } else if (a == "--no-history") {
      history = false;
    } else if (a == "--log-error-stderr") {
      options.error_log_to_stderr = true;
      log_chosen = true;
    } else if (a == "--syslog") {
      options.error_log_to_syslog = true;
      log_chosen = true;
    } else if (value_of("--log-error", v)) {
      options.error_log_file = v;
      log_chosen = true;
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
      print_help();
      return 0;
    } else if (!a.empty() && a[0] != '-' && !have_input) {
      script_file.fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
      if (script_file.fd < 0) {
        std::cerr << "quarn-host: can't read script '" << a << "'\n";
        return 2;
      }
      script = a;
    } else {
      return unexpected();
    }
  }

  if (print_defaults) {
    print_startup_options(options, files_read);
    return 0;
  }
  if (options.plugin_dir.empty()) options.plugin_dir = installed_plugin_dir();
  // A rejected login's line is never lost for want of a destination.
  if (!log_chosen) options.error_log_to_stderr = true;
  try {
    quarn::Host host(options);
    quarn::Script_runner runner(host, format);
    bool interactive = false;
    if (text) {
      runner.run_text(*text);
    } else if (script.empty() && isatty(STDIN_FILENO)) {
      quarn::run_terminal_session(runner,
                                  history ? quarn::default_history_file() : "");
      // A person saw each failed statement's error at the prompt; the
      // session's status says only whether the client itself failed.
      interactive = !format.batch;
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
    if (interactive) return runner.output_lost() || unknown ? 1 : 0;
    return runner.any_failed() || unknown ? 1 : 0;
  } catch (const std::exception &e) {
    std::cerr << "quarn-host: " << e.what() << "\n";
    return 2;
  }
}
