/* Private_network: the test process's own loopback-only network, hosts file
 * and resolver configuration.
 *
 * enter() moves the process into new network and mount namespaces, brings
 * the loopback interface up there and bind-mounts private copies over
 * /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf. From then on every
 * name lookup of the process (the C library's resolver, libldap) reads the
 * private files, and no packet can leave the machine: the namespace has no
 * interface but loopback. The resolver file starts as "nameserver
 * 127.0.0.1", a server only the test can run (test_dns.h).
 *
 * A namespace is entered by the calling thread and inherited by the
 * threads and processes it starts, so enter() must run while the process
 * is still single-threaded (in main, before the tests). Needs root.
 * Not thread-safe.
 */
#ifndef TESTS_SUPPORT_PRIVATE_NETWORK_H
#define TESTS_SUPPORT_PRIVATE_NETWORK_H

#include <map>
#include <string>

class Private_network {
 public:
  Private_network() = default;
  ~Private_network();
  Private_network(const Private_network &) = delete;
  Private_network &operator=(const Private_network &) = delete;

  /* On failure the process stays where it was; error() says why. */
  void enter();
  bool entered() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  /* Makes `name` lead to `address` in the hosts file (on top of the
   * machine's own lines, and of the names given before); an empty address
   * makes it lead nowhere. False when the file could not be written. */
  bool resolve(const std::string &name, const std::string &address);
  /* Replaces the resolver configuration (resolv.conf lines). */
  bool set_resolver(const std::string &lines);

 private:
  std::string error_ = "not entered";
  std::string original_hosts_;
  std::map<std::string, std::string> names_;
  std::string folder_;
  bool mounted_ = false;
};

#endif
