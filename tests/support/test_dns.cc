/*
 * Runs dnsmasq as a child process whose records come from options_. start() writes them to a
 * configuration file, launches the process through process_ and polls with a real lookup until it
 * answers. set_records() replaces the records and, when a server is running, goes through stop()
 * and start() again. Folder, log path and error text live in the Test_server base.
 */
#include "test_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "process_tools.h"

namespace {

constexpr const char *DNSMASQ = "/usr/sbin/dnsmasq";
/* Always served, for the readiness check. */
constexpr const char *READY_NAME = "dns-ready.test";

}  // namespace

Test_dns::Test_dns(Test_dns_options options) : options_(std::move(options)) {}

Test_dns::~Test_dns() { end(); }

std::string Test_dns::missing_dependency() {
  if (!test_support::executable(DNSMASQ))
    return std::string(DNSMASQ) +
           " is missing (scripts/install-deps.sh installs dnsmasq-base)";
  if (geteuid() != 0) return "not root (a DNS server listens on port 53)";
  return "";
}

bool Test_dns::write_configuration() {
  // Only the first call creates the folder and picks the log; a restart keeps both and rewrites
  // the whole file.
  if (folder_.empty()) {
    if (!make_own_folder("test-dns-")) return false;
    choose_log_file(options_.log_dir, options_.name + ".dnsmasq.log", folder_);
  }
  // bind-interfaces makes dnsmasq bind just the listed address instead of the wildcard, so port 53
  // on other addresses stays free.
  std::string text =
      "port=53\n"
      "listen-address=" +
      options_.address +
      "\n"
      "bind-interfaces\n"
      "no-resolv\n"
      "no-hosts\n"
      "no-poll\n"
      "no-negcache\n"
      "user=root\n"
      "pid-file=\n"
      "log-queries\n"
      "log-facility=" +
      log_file_ + "\n" + "host-record=" + READY_NAME + ",127.0.0.1\n";
  // Port comes before priority and weight here: target dc1.test with the default numbers ends in
  // ",dc1.test,389,0,0".
  for (const Dns_srv_record &r : options_.srv)
    text += "srv-host=" + r.name + "," + r.target + "," +
            std::to_string(r.port) + "," + std::to_string(r.priority) + "," +
            std::to_string(r.weight) + "\n";
  for (const Dns_host_record &h : options_.hosts)
    text += "host-record=" + h.name + "," + h.address + "\n";
  if (!test_support::write_file(folder_ + "/dnsmasq.conf", text)) {
    error_ = "cannot write " + folder_ + "/dnsmasq.conf";
    return false;
  }
  return true;
}

bool Test_dns::start() {
  // A running server returns here without rereading options_, which is why set_records() stops it
  // first.
  if (running()) return true;
  if (!write_configuration()) return false;
  std::string conf = folder_ + "/dnsmasq.conf";
  std::vector<std::string> args = {DNSMASQ, "--keep-in-foreground",
                                   "--conf-file=" + conf};
  if (!process_.start(args, log_file_, test_support::Child_launch{}, &error_))
    return false;
  return wait_ready();
}

bool Test_dns::wait_ready() {
  // The process already runs at this point, so a malformed address has to stop it before
  // returning.
  in_addr address{};
  if (inet_pton(AF_INET, options_.address.c_str(), &address) != 1) {
    error_ = "not an IPv4 address: " + options_.address;
    stop();
    return false;
  }
  // Up to 10 s in 50 ms steps; each step is a real query to this server
  // alone, once, without waiting long.
  bool ready = Test_server::wait_ready(
      "dnsmasq",
      [&address] {
        auto resolver = std::make_unique<struct __res_state>();
        std::memset(resolver.get(), 0, sizeof *resolver);
        if (res_ninit(resolver.get()) != 0) return false;
        // res_ninit() filled in the system's name servers; these lines replace them, so no other
        // server can answer the probe.
        resolver->nscount = 1;
        resolver->nsaddr_list[0].sin_family = AF_INET;
        resolver->nsaddr_list[0].sin_port = htons(53);
        resolver->nsaddr_list[0].sin_addr = address;
        // One try with a one-second timeout keeps a silent server from using up the whole wait in
        // one probe.
        resolver->retrans = 1;
        resolver->retry = 1;
        unsigned char answer[512];
        int length = res_nquery(resolver.get(), READY_NAME, ns_c_in, ns_t_a,
                                answer, sizeof answer);
        res_nclose(resolver.get());
        // res_nquery() returns -1 on a timeout and also for a name without an answer, so a
        // positive length means the configured record was served.
        return length > 0;
      },
      std::chrono::milliseconds(50), std::chrono::seconds(10));
  if (!ready) stop();
  return ready;
}

bool Test_dns::set_records(std::vector<Dns_srv_record> srv,
                           std::vector<Dns_host_record> hosts) {
  options_.srv = std::move(srv);
  options_.hosts = std::move(hosts);
  // With no server running, the result tells only whether the file was written.
  if (!running()) return write_configuration();
  stop();
  return start();
}
