// quarn-host: runs statements against the stand-in host.
//
//   quarn-host [options] [-e 'STATEMENTS' | SCRIPT]   (default: stdin)
//   --batch               one tab-separated line per row, NULL as NULL
//   --skip-column-names   no heading line
//   --set NAME=VALUE      start-up option of a plug-in variable (repeatable)
//   --defaults-file=FILE  start-up options from FILE (option_file.h), which
//                         must be private; where it stands among the --set
//                         options, as if its lines were given there
//   --plugin-dir=DIR      folder for bare library file names
//   --log-error=FILE      append the error log to FILE
//   --log-error-stderr    write the error log to standard error
//   --syslog              send the error log to the system log
//   --no-history          at a terminal, no history file
//   --version             prints "quarn-host VERSION"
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
// be used, 2 on bad usage. A --set of a variable that
// holds a secret warns on standard error that the value shows in the
// process list. Installed, its plug-in folder is the installed one (see
// installed_plugin_dir); in the build tree, the build's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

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
               "                  [--defaults-file=FILE]\n"
               "                  [--plugin-dir=DIR] [--log-error=FILE | "
               "--log-error-stderr]\n"
               "                  [--syslog]\n"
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
      std::string error;
      if (!quarn::read_option_file(v, options.startup_options, error)) {
        std::cerr << "quarn-host: " << error << "\n";
        return 1;
      }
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
    if (interactive) return runner.output_lost() ? 1 : 0;
    return runner.any_failed() ? 1 : 0;
  } catch (const std::exception &e) {
    std::cerr << "quarn-host: " << e.what() << "\n";
    return 2;
  }
}
