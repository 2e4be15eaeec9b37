/* test-samba-dc: the test domain controller for shell scripts and by hand.
 *
 *   test-samba-dc start FOLDER
 *       builds the DC in FOLDER (created when missing; it must be empty),
 *       starts samba, waits until it answers, prints key=value lines
 *       (address, url, ldaps_url, gc_url, gc_ldaps_url, pid, folder, ca,
 *       other_ca, realm, base_dn, users_dn, service_dn, accounts, log) and
 *       leaves samba running, holding its address. The accounts' passwords
 *       are fixed and not printed: they are in samba_dc.h and in the
 *       manual's "dirgate with Active Directory" (docs/dirgate.md). Exit status
 * 0 on success, 1 on failure, 2 when a dependency is missing. test-samba-dc
 * stop FOLDER stops the samba that `start` recorded in FOLDER/test-samba-dc.pid
 *       and its processes (SIGTERM to its process group, at most 10 s, then
 *       SIGKILL), after checking that the PID is that folder's samba.
 *
 * The folder is left in place by both; remove it when done.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_tools.h"
#include "samba_dc.h"

namespace {

constexpr const char *PID_FILE = "/test-samba-dc.pid";

int usage() {
  std::cerr << "usage: test-samba-dc start FOLDER\n"
               "       test-samba-dc stop FOLDER\n";
  return 64;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

/* The recorded PID: decimal digits and a line end, above 1; 0 otherwise
 * (a negative or zero number would name process groups to kill()). */
pid_t read_pid(const std::string &path) {
  std::string text = read_all(path);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 1 ? static_cast<pid_t>(pid) : 0;
}

/* The target of a symbolic link; empty when it cannot be read. */
std::string link_target(const std::string &path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 && n < static_cast<ssize_t>(sizeof target)
             ? std::string(target, static_cast<std::size_t>(n))
             : std::string();
}

/* True when `pid` is this folder's samba, as start left it: the program
 * /usr/sbin/samba, leading its own process group, and holding open the PID
 * file samba keeps under FOLDER/run (samba renames itself, so its command
 * line cannot tell). A PID file left behind must not make us signal an
 * unrelated process or group. */
bool is_our_samba(pid_t pid, const std::string &folder) {
  std::string proc = "/proc/" + std::to_string(pid);
  if (link_target(proc + "/exe") != "/usr/sbin/samba" || getpgid(pid) != pid)
    return false;
  std::string own_pid_file = folder + "/run/samba.pid";
  DIR *fds = opendir((proc + "/fd").c_str());
  if (fds == nullptr) return false;
  bool ours = false;
  while (dirent *entry = readdir(fds))
    ours = ours || link_target(proc + "/fd/" + entry->d_name) == own_pid_file;
  closedir(fds);
  return ours;
}

/* The processes of group `group` that have not ended. A zombie counts as
 * ended: whoever adopted samba may reap it late, and its ports are gone. */
int living_members(pid_t group) {
  int count = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return kill(-group, 0) == 0 ? 1 : 0;
  while (dirent *entry = readdir(proc)) {
    std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and ')'.
    std::string stat = read_all("/proc/" + name + "/stat");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z')
      ++count;
  }
  closedir(proc);
  return count;
}

/* Waits at most `limit` for the group to end; true when it has. */
bool wait_group(pid_t group, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (living_members(group) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int stop(const std::string &folder_arg) {
  char resolved[4096];
  std::string folder =
      realpath(folder_arg.c_str(), resolved) ? resolved : folder_arg;
  std::string pid_file = folder + PID_FILE;
  pid_t pid = read_pid(pid_file);
  if (pid == 0) {
    std::cerr << "test-samba-dc: no recorded PID in " << pid_file << "\n";
    return 1;
  }
  if (!is_our_samba(pid, folder)) {
    std::cerr << "test-samba-dc: process " << pid
              << " is not running (or not the samba of " << folder << ")\n";
    std::remove(pid_file.c_str());
    return 0;
  }
  // samba leads a process group that only its own processes are in; while
  // any of them lives, the group's id cannot be given to another process.
  kill(-pid, SIGTERM);
  kill(-pid, SIGCONT);  // a frozen DC must see the SIGTERM
  bool ended = wait_group(pid, std::chrono::seconds(10));
  if (!ended) {
    kill(-pid, SIGKILL);
    ended = wait_group(pid, std::chrono::seconds(10));
  }
  if (!ended) {
    std::cerr << "test-samba-dc: process group " << pid
              << " is still there after SIGKILL\n";
    return 1;
  }
  std::remove(pid_file.c_str());
  std::cout << "stopped pid=" << pid << "\n";
  return 0;
}

int start(const std::string &folder) {
  std::string missing = Samba_dc::missing_dependency();
  if (!missing.empty()) {
    std::cerr << "test-samba-dc: " << missing << "\n";
    return 2;
  }
  Samba_dc_options options;
  options.name = "test-samba-dc";
  options.folder = folder;
  options.log_dir = folder;
  options.die_with_parent = false;
  Samba_dc dc(options);
  if (!dc.start()) {
    std::cerr << "test-samba-dc: " << dc.error() << "\n";
    return 1;
  }
  if (!test_support::write_file(dc.folder() + PID_FILE,
                                std::to_string(dc.pid()) + "\n", 0644)) {
    std::cerr << "test-samba-dc: cannot write " << dc.folder() << PID_FILE
              << "; samba stopped\n";
    return 1;  // the destructor stops the DC, which nobody could stop later
  }
  std::string accounts;
  for (const Samba_dc_account &account : Samba_dc::accounts())
    accounts +=
        (accounts.empty() ? "" : ",") + std::string(account.sam_account_name);
  std::cout << "address=" << dc.address() << "\n"
            << "url=" << dc.url() << "\n"
            << "ldaps_url=" << dc.ldaps_url() << "\n"
            << "gc_url=" << dc.gc_url() << "\n"
            << "gc_ldaps_url=" << dc.gc_ldaps_url() << "\n"
            << "pid=" << dc.pid() << "\n"
            << "folder=" << dc.folder() << "\n"
            << "ca=" << dc.ca_file() << "\n"
            << "other_ca=" << dc.other_ca_file() << "\n"
            << "realm=" << Samba_dc::realm() << "\n"
            << "base_dn=" << Samba_dc::base_dn() << "\n"
            << "users_dn=" << Samba_dc::users_dn() << "\n"
            << "service_dn=" << Samba_dc::service_dn() << "\n"
            << "accounts=" << accounts << "\n"
            << "log=" << dc.log_file() << "\n";
  dc.detach();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return usage();
  std::string command = argv[1];
  if (command == "start") return start(argv[2]);
  if (command == "stop") return stop(argv[2]);
  return usage();
}
