/* Test_dns: a real DNS server (Debian's dnsmasq) for tests, serving the
 * SRV and address records a test writes, on a loopback address.
 *
 * start() writes a configuration of its own (never the system's) into a
 * private folder and starts /usr/sbin/dnsmasq in the foreground as a child
 * process on address:53, answering only from that configuration: no
 * upstream server, no hosts file of the machine. It waits with a bounded
 * loop of real queries to that address. The resolver of a test reaches it
 * through a private resolv.conf (private_network.h), which can name no
 * port: so the server listens on 53 and needs root and a network namespace
 * of its own.
 *
 * set_records() changes what it serves: dnsmasq reads SRV records only at
 * its start, so a running server is stopped and started again with them.
 * stop() ends it (SIGTERM, a bounded wait, SIGKILL); freeze() stops it
 * with SIGSTOP, so that queries get no answer at all, as from a dead server
 * whose address still takes packets; thaw() lets it go on. The object owns
 * the process it started and ends it in its destructor, also when a test
 * failed; dnsmasq also dies with the thread that started it.
 *
 * Not thread-safe: one thread drives one Test_dns.
 */
#ifndef TESTS_SUPPORT_TEST_DNS_H
#define TESTS_SUPPORT_TEST_DNS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_server.h"

/* One SRV record: `name` (e.g. _ldap._tcp.quarn.test) lists `target` on
 * `port` with `priority` and `weight`. */
struct Dns_srv_record {
  std::string name;
  std::string target;
  int port = 389;
  int priority = 0;
  int weight = 0;
};

/* An address record: `name` leads to `address`. */
struct Dns_host_record {
  std::string name;
  std::string address;
};

struct Test_dns_options {
  /* Names the log file: <log_dir>/<name>.dnsmasq.log. */
  std::string name = "dns";
  /* Where the log goes; empty: "test-logs" under the working folder. */
  std::string log_dir;
  std::string address = "127.0.0.1";
  std::vector<Dns_srv_record> srv;
  std::vector<Dns_host_record> hosts;
};

class Test_dns : public test_support::Test_server {
 public:
  explicit Test_dns(Test_dns_options options = {});
  ~Test_dns();

  /* Empty when a server can be started here; otherwise why not. */
  static std::string missing_dependency();

  /* Starts dnsmasq with the records of the options and waits until it
   * answers; false with error() on failure. */
  bool start();
  /* Serves these records from now on (a running server is restarted). */
  bool set_records(std::vector<Dns_srv_record> srv,
                   std::vector<Dns_host_record> hosts = {});

  const std::string &address() const { return options_.address; }

 private:
  bool write_configuration();
  bool wait_ready();

  Test_dns_options options_;
};

#endif
