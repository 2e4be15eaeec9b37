/* libldap alone meets a Notice of Disconnection: the smallest exchange in
 * which the library loses memory that no caller can free.
 *
 * A loopback server of a few lines accepts one connection, reads one
 * request (a subtree search) and answers it the way slapd does when it is
 * stopped by SIGTERM in the middle of a search: with an unsolicited extended
 * response, message id 0, result "unavailable" (52) and the name
 * 1.3.6.1.4.1.1466.20036. The client is one ldap_search_ext_s on a fresh
 * handle; its result (none) is freed and the handle unbound. Under
 * LeakSanitizer (without suppressions) the library's reader is then seen to
 * have dropped the BER element it read the notice into, with its buffer.
 *
 *   libldap_notice_check [notice|close]
 *
 * "notice" (the default) sends the notice; "close" closes the connection
 * without a word instead, as a killed server does, and leaks nothing. Exit
 * status 0 when the search failed as expected, 1 otherwise; a leak report
 * makes LeakSanitizer's own status. scripts/libldap-kill-check.sh builds it
 * under AddressSanitizer and runs both modes.
 */
#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int WAIT_MS = 5000;

/* Reads exactly `n` bytes, waiting at most WAIT_MS for each piece. */
bool read_exactly(int fd, unsigned char *to, std::size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) != 1) return false;
    ssize_t got = read(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

/* Reads one BER element (an LDAP message) whole and drops it. */
bool read_message(int fd) {
  unsigned char head[2];
  if (!read_exactly(fd, head, 2) || head[0] != 0x30) return false;
  std::size_t length = head[1];
  if (length & 0x80) {
    unsigned char bytes[4];
    std::size_t count = length & 0x7f;
    if (count == 0 || count > sizeof bytes || !read_exactly(fd, bytes, count))
      return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[i];
  }
  std::string body(length, '\0');
  return read_exactly(fd, reinterpret_cast<unsigned char *>(body.data()),
                      length);
}

/* LDAPMessage { messageID 0, extendedResp { resultCode unavailable (52),
 * matchedDN "", diagnosticMessage "", responseName
 * 1.3.6.1.4.1.1466.20036 } } */
std::string notice_of_disconnection() {
  const std::string oid = LDAP_NOTICE_OF_DISCONNECTION;
  std::string response = std::string("\x0a\x01\x34", 3) +      // resultCode
                         std::string("\x04\x00\x04\x00", 4) +  // DN, message
                         '\x8a' + static_cast<char>(oid.size()) + oid;
  std::string message = std::string("\x02\x01\x00", 3) + '\x78' +
                        static_cast<char>(response.size()) + response;
  return '\x30' + std::string(1, static_cast<char>(message.size())) + message;
}

/* Serves one connection on `listener`, then closes it. */
void serve_once(int listener, bool notice) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, WAIT_MS) != 1) return;
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  if (read_message(fd) && notice) {
    std::string reply = notice_of_disconnection();
    if (write(fd, reply.data(), reply.size()) !=
        static_cast<ssize_t>(reply.size()))
      std::fprintf(stderr, "server: short write\n");
  }
  // As slapd does after the notice. The request was read whole, so the close
  // is an orderly one and the client reads the notice before the end.
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "notice";
  if (mode != "notice" && mode != "close") {
    std::fprintf(stderr, "usage: %s [notice|close]\n", argv[0]);
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
          0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) !=
          0) {
    std::perror("listen");
    return 1;
  }
  std::thread server(serve_once, listener, mode == "notice");

  std::string url =
      "ldap://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  LDAP *ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc == LDAP_SUCCESS) {
    int version = LDAP_VERSION3;
    timeval timeout = {WAIT_MS / 1000, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    LDAPMessage *result = nullptr;
    char filter[] = "(objectClass=*)";
    rc = ldap_search_ext_s(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, filter,
                           nullptr, 0, nullptr, nullptr, &timeout, 0, &result);
    std::printf("%s: ldap_search_ext_s returned %d (%s), result %s\n",
                mode.c_str(), rc, ldap_err2string(rc),
                result != nullptr ? "present" : "null");
    std::fflush(stdout);
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
  server.join();
  close(listener);
  return rc == LDAP_UNAVAILABLE || rc == LDAP_SERVER_DOWN ? 0 : 1;
}
