/* Discovery_servers: the servers the DNS SRV tests discover. Two test
 * directories named ldap-a.quarn.test and ldap-b.quarn.test (the private
 * network's hosts file leads both names to 127.0.0.1, and each certificate
 * carries its name) and a DNS server that answers the SRV records a test
 * makes from their ports. Shared by a test program through a global
 * environment: start() in its SetUp, the members reset in its TearDown.
 */
#ifndef TESTS_SUPPORT_DISCOVERY_SERVERS_H
#define TESTS_SUPPORT_DISCOVERY_SERVERS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "private_network.h"
#include "test_directory.h"
#include "test_dns.h"

struct Discovery_servers {
  /* Why the servers cannot run here (no private network, a missing
   * program), or what failed when they should have. */
  std::string skip;
  std::string error;
  std::unique_ptr<Test_directory> a, b;
  std::unique_ptr<Test_dns> dns;

  /* Starts the directories (logs "<name>_a", "<name>_b") and the DNS
   * server with records(a, b), inside `network`; `more_names` also lead to
   * 127.0.0.1. The records' names stay in the hosts file, so they still
   * lead to their servers while the DNS server is down. */
  void start(Private_network &network, const std::string &name,
             const std::vector<std::string> &more_names,
             const std::function<std::vector<Dns_srv_record>(
                 const Test_directory &, const Test_directory &)> &records) {
    if (!network.entered()) {
      skip = "no private network and resolver (" + network.error() +
             "): the machine's resolver must not be asked";
      return;
    }
    skip = Test_dns::missing_dependency();
    if (skip.empty()) skip = Test_directory::missing_dependency();
    if (!skip.empty()) return;
    std::vector<std::string> names = {"ldap-a.quarn.test", "ldap-b.quarn.test"};
    names.insert(names.end(), more_names.begin(), more_names.end());
    for (const std::string &host : names)
      if (!network.resolve(host, "127.0.0.1")) {
        error = "cannot write the hosts file for " + host;
        return;
      }
    for (auto *directory : {&a, &b}) {
      bool first = directory == &a;
      Test_directory_options options;
      options.name = name + (first ? "_a" : "_b");
      options.certificate_names = {first ? "ldap-a.quarn.test"
                                         : "ldap-b.quarn.test"};
      *directory = std::make_unique<Test_directory>(options);
      if (!(*directory)->start()) {
        error = (*directory)->error();
        return;
      }
    }
    Test_dns_options options;
    options.name = name;
    options.srv = records(*a, *b);
    dns = std::make_unique<Test_dns>(options);
    if (!dns->start()) error = dns->error();
  }

  void stop() {
    dns.reset();
    a.reset();
    b.reset();
  }
};

#endif
