/*
 * Gives the calling process its own network and its own versions of three files under /etc.
 * enter() writes the replacement files into a temporary folder first, then unshares the
 * namespaces, raises loopback and bind-mounts the files; the first failure fills a reason that
 * skips the remaining setup. resolve() and set_resolver() both prepare those files and rewrite
 * them later, so changes show through the mounts. The destructor detaches the mounts before
 * deleting the folder.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process_tools.h"

namespace {

constexpr const char *PRIVATE_FILES[] = {"hosts", "resolv.conf",
                                         "nsswitch.conf"};

// A file that cannot be opened gives an empty text, not an error.
std::string read_file(const char *path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

void Private_network::enter() {
  if (geteuid() != 0) {
    error_ = "not root";
    return;
  }
  // Handles on the original namespaces, taken before unshare() because they are the way back if a
  // later step fails.
  int old_net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int old_mnt = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  // Must be read before the mounts, which hide the machine's own file under this path.
  original_hosts_ = read_file("/etc/hosts");
  std::string why;
  if (old_net < 0 || old_mnt < 0) {
    why = std::string("/proc/self/ns: ") + test_support::error_text(errno);
  } else {
    folder_ = test_support::make_temp_folder("private-network-", &why);
    // The empty name and address add no entry; the call just writes the machine's own lines to the
    // private hosts file.
    if (!folder_.empty() &&
        (!resolve("", "") || !set_resolver("nameserver 127.0.0.1\n") ||
         !test_support::write_file(folder_ + "/nsswitch.conf",
                                   "hosts: files dns\n", 0644)))
      why = "cannot write the private files in " + folder_;
  }
  if (why.empty() && unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    why = std::string("unshare: ") + test_support::error_text(errno);
  if (why.empty()) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // Three bytes: the two letters and the terminating NUL.
    std::memcpy(request.ifr_name, "lo", 3);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      why = std::string("loopback flags: ") + test_support::error_text(errno);
    } else {
      request.ifr_flags |= IFF_UP;
      if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        why = std::string("loopback up: ") + test_support::error_text(errno);
    }
    if (fd >= 0) close(fd);
    // Mounts made here stay in this namespace.
    if (why.empty() &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why = std::string("private mounts: ") + test_support::error_text(errno);
    for (const char *name : PRIVATE_FILES) {
      if (!why.empty()) break;
      std::string target = std::string("/etc/") + name;
      if (mount((folder_ + "/" + name).c_str(), target.c_str(), nullptr,
                MS_BIND, nullptr) != 0)
        why = "mount over " + target + ": " + test_support::error_text(errno);
    }
    if (!why.empty()) {
      // Back where the process was: the mounts go with the namespace.
      setns(old_net, CLONE_NEWNET);
      setns(old_mnt, CLONE_NEWNS);
    }
  }
  if (old_net >= 0) close(old_net);
  if (old_mnt >= 0) close(old_mnt);
  mounted_ = why.empty();
  // An empty reason is what entered() reports as success.
  error_ = why;
}

Private_network::~Private_network() {
  if (mounted_)
    for (const char *name : PRIVATE_FILES)
      umount2((std::string("/etc/") + name).c_str(), MNT_DETACH);
  if (folder_.empty()) return;
  for (const char *name : PRIVATE_FILES)
    std::remove((folder_ + "/" + name).c_str());
  rmdir(folder_.c_str());
}

bool Private_network::resolve(const std::string &name,
                              const std::string &address) {
  if (address.empty())
    names_.erase(name);
  else
    names_[name] = address;
  // Written in place: the bind mount holds this file, not its name.
  std::ofstream out(folder_ + "/hosts", std::ios::trunc);
  out << original_hosts_;
  // Without this, a last line lacking its newline would run into the first added entry.
  if (!original_hosts_.empty() && original_hosts_.back() != '\n') out << '\n';
  for (const auto &[host, where] : names_) out << where << ' ' << host << '\n';
  // Closing flushes the buffer, so a failed write shows in the state returned below.
  out.close();
  return static_cast<bool>(out);
}

bool Private_network::set_resolver(const std::string &lines) {
  std::ofstream out(folder_ + "/resolv.conf", std::ios::trunc);
  out << lines;
  out.close();
  return static_cast<bool>(out);
}
