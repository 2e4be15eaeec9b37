/*
 * Opens a listening socket in the constructor and hands it to one background thread, which
 * alternates between waiting briefly for a client and reading what that client sends. Each
 * connection's bytes gather in a local string first; the count and the bytes are then published
 * together under mutex_, where the getters copy them out for other threads. stop_ is how the
 * destructor tells the thread to finish. A separate function uses the same bind and getsockname
 * steps to find a port without listening on it.
 */
#include "capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace {

constexpr int MOST_CONNECTIONS = 1024;
constexpr std::size_t MOST_BYTES = std::size_t{64} * 1024;
constexpr auto READ_TIME = std::chrono::seconds(10);
constexpr int ACCEPT_POLL_MS = 50;

/* The size of the BER element that `bytes` begins with, or 0 while its
 * length is not complete yet. */
std::size_t message_size(const std::string &bytes) {
  // The first byte is the tag and is not checked. Short form: 30 0c gives 2 + 12 = 14. Long form:
  // 30 82 01 0a has two length digits, so the size is 2 + 2 + 266 = 270.
  if (bytes.size() < 2) return 0;
  unsigned char first = static_cast<unsigned char>(bytes[1]);
  if (first < 0x80) return 2 + first;
  std::size_t digits = first & 0x7f;
  // Returning the cap keeps record() reading until the client closes, time runs out or the cap is
  // reached.
  if (digits == 0 || digits > 4) return MOST_BYTES;  // not one we wait for
  if (bytes.size() < 2 + digits) return 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < digits; ++i)
    length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
  return 2 + digits + length;
}

}  // namespace

Capture_server::Capture_server(const std::string &address) : address_(address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The zeroed port asks the kernel to choose one, which getsockname() reads back below.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  socklen_t size = sizeof where;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
      listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&where), &size) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(where.sin_port);
  // Started last, because serve() uses fd_ at once; after a failure above there is no thread to
  // join.
  thread_ = std::thread([this] { serve(); });
}

Capture_server::~Capture_server() {
  // The join comes before the close, so the thread never polls a closed descriptor. It takes up to
  // about 50 ms when idle, but can last until record()'s deadline while a client stays silent.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

int Capture_server::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::string Capture_server::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void Capture_server::serve() {
  for (int served = 0; served < MOST_CONNECTIONS && !stop_;) {
    pollfd listener{fd_, POLLIN, 0};
    // A timeout returns to the loop condition, which is where stop_ is noticed; only accepted
    // clients count towards the limit.
    if (poll(&listener, 1, ACCEPT_POLL_MS) <= 0) continue;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++served;
    record(client);
    close(client);
  }
}

void Capture_server::record(int fd) {
  std::string bytes;
  // One deadline covers the whole connection, so a client that sends a byte at a time cannot
  // extend it.
  auto until = std::chrono::steady_clock::now() + READ_TIME;
  while (bytes.size() < MOST_BYTES && !stop_) {
    std::size_t want = message_size(bytes);
    if (want != 0 && bytes.size() >= want) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd client{fd, POLLIN, 0};
    int ready = poll(&client, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // Locked only after the reading, so the getters do not wait for a slow client. A connection that
  // sent nothing still counts.
  std::lock_guard<std::mutex> lock(mutex_);
  ++connections_;
  received_ += bytes;
}

int free_port_on(const std::string &address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  socklen_t size = sizeof where;
  int port = 0;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1 &&
      bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&where), &size) == 0)
    port = ntohs(where.sin_port);
  close(fd);
  return port;
}
