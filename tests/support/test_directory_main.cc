/* test-directory: a test directory for shell scripts.
 *
 *   test-directory start FOLDER [LDIF...]
 *       builds FOLDER, starts slapd with the default data and the given
 *       LDIF files, prints key=value lines (url, ldaps_url, port, tls_port,
 *       pid, ca, other_ca, base_dn, root_dn, root_password_file, log) and
 *       leaves slapd running. Exit status 0 on success, 1 on failure, 2 when
 *       a dependency is missing.
 *   test-directory stop FOLDER
 *       stops the slapd that `start` recorded in FOLDER/test-directory.pid,
 *       by that PID, and waits for it (at most 10 s, then SIGKILL).
 *
 * The folder is left in place by both; remove it when done.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "test_directory.h"

namespace {

int usage() {
  std::cerr << "usage: test-directory start FOLDER [LDIF...]\n"
               "       test-directory stop FOLDER\n";
  return 64;
}

/* True when `pid` is a slapd whose command line names `folder`: a PID file
 * left behind must not make us signal an unrelated process. */
bool is_our_slapd(pid_t pid, const std::string &folder) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline",
                   std::ios::binary);
  if (!in) return false;
  std::string cmdline((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  return cmdline.find("slapd") != std::string::npos &&
         cmdline.find(folder + "/slapd.conf") != std::string::npos;
}

int stop(const std::string &folder_arg) {
  char resolved[4096];
  std::string folder =
      realpath(folder_arg.c_str(), resolved) ? resolved : folder_arg;
  std::ifstream in(folder + "/test-directory.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 1) {
    std::cerr << "test-directory: no recorded PID in " << folder << "\n";
    return 1;
  }
  if (!is_our_slapd(static_cast<pid_t>(pid), folder)) {
    std::cerr << "test-directory: process " << pid
              << " is not running (or not our slapd)\n";
    std::remove((folder + "/test-directory.pid").c_str());
    return 0;
  }
  kill(static_cast<pid_t>(pid), SIGTERM);
  kill(static_cast<pid_t>(pid), SIGCONT);
  // Not our child: poll for its end, bounded.
  for (int i = 0; i < 1000 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill(static_cast<pid_t>(pid), 0) == 0)
    kill(static_cast<pid_t>(pid), SIGKILL);
  std::remove((folder + "/test-directory.pid").c_str());
  std::cout << "stopped pid=" << pid << "\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command == "stop") return argc == 3 ? stop(argv[2]) : usage();
  if (command != "start") return usage();

  std::string missing = Test_directory::missing_dependency();
  if (!missing.empty()) {
    std::cerr << "test-directory: " << missing << "\n";
    return 2;
  }
  Test_directory_options options;
  options.name = "test-directory";
  options.folder = argv[2];
  options.log_dir = argv[2];
  options.die_with_parent = false;
  for (int i = 3; i < argc; ++i) options.ldif_files.push_back(argv[i]);
  Test_directory directory(options);
  if (!directory.start()) {
    std::cerr << "test-directory: " << directory.error() << "\n";
    return 1;
  }
  std::ofstream(directory.folder() + "/test-directory.pid")
      << directory.pid() << "\n";
  std::cout << "url=" << directory.url() << "\n"
            << "ldaps_url=" << directory.ldaps_url() << "\n"
            << "host=" << directory.host() << "\n"
            << "port=" << directory.port() << "\n"
            << "tls_port=" << directory.tls_port() << "\n"
            << "pid=" << directory.pid() << "\n"
            << "ca=" << directory.ca_file() << "\n"
            << "other_ca=" << directory.other_ca_file() << "\n"
            << "base_dn=" << Test_directory::base_dn() << "\n"
            << "root_dn=" << Test_directory::root_dn() << "\n"
            << "root_password_file=" << directory.root_password_file() << "\n"
            << "log=" << directory.log_file() << "\n";
  directory.detach();
  return 0;
}
