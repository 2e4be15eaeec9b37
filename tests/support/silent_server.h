/* Silent_server: a loopback TCP port that accepts connections and never
 * answers, as a directory server that hangs does.
 *
 * The socket listens and is never read: the kernel completes each handshake
 * into the listen backlog, so a client connects at once and then waits for
 * an answer until its own time-out. Nothing runs in the background; the
 * socket closes with the object.
 */
#ifndef TESTS_SUPPORT_SILENT_SERVER_H
#define TESTS_SUPPORT_SILENT_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class Silent_server {
 public:
  Silent_server() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
            0 ||
        listen(fd_, 512) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Silent_server() {
    if (fd_ >= 0) close(fd_);
  }
  Silent_server(const Silent_server &) = delete;
  Silent_server &operator=(const Silent_server &) = delete;

  /* A loopback port on which nothing listens (taken and released at once):
   * connections to it are refused. 0 when none could be found. */
  static int closed_port() {
    Silent_server taken;
    return taken.port();
  }

  /* 0 when the socket could not be made. */
  int port() const { return port_; }
  /* "127.0.0.1:port", a server_host entry. */
  std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

#endif
