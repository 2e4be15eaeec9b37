/*
 * Relays loopback TCP connections with a fixed delay each way. An acceptor thread pairs each
 * accepted client with a fresh connection to the target and wraps both in a Link, whose two
 * Delay_lines each run a reader and a writer joined by a timed queue. End of input travels the
 * same path: the reader marks the queue ended, the writer drains it and then half-closes its
 * output. Teardown depends on shutting sockets down first, because that is what wakes the blocked
 * threads before they are joined.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>

namespace dirgate_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 with `listen_on_it` lets the kernel pick a free port. On failure the descriptor is closed
// and -1 returned.
int loopback_socket(int port, bool listen_on_it) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc =
      listen_on_it
          ? bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
                listen(fd, 128)
          : connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* One direction: bytes read from `from` go out on `to` `delay` later. */
class Delay_line {
 public:
  Delay_line(int from, int to, std::chrono::microseconds delay)
      : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
  }
  // Only joins: the owner must have shut both sockets down, or a reader blocked in read() would
  // keep this waiting.
  ~Delay_line() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  void read_loop() {
    char buffer[16384];
    for (;;) {
      ssize_t n = read(from_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(Chunk{Clock::now() + delay_,
                             std::string(buffer, static_cast<std::size_t>(n))});
      ready_.notify_one();
    }
    // Set under the mutex so that the writer cannot miss the wake-up between testing its condition
    // and starting to wait.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ready_.notify_one();
  }

  void write_loop() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return ended_ || !queue_.empty(); });
        // Chunks still queued after the end are sent first; only an empty queue stops the loop.
        if (queue_.empty()) break;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      // Sleeps without the lock, so the reader can go on stamping new chunks on arrival.
      std::this_thread::sleep_until(chunk.due);
      std::size_t sent = 0;
      while (sent < chunk.bytes.size()) {
        ssize_t n =
            write(to_, chunk.bytes.data() + sent, chunk.bytes.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (sent < chunk.bytes.size()) break;
    }
    // The other side learns that this direction has ended.
    shutdown(to_, SHUT_WR);
  }

  int from_, to_;
  std::chrono::microseconds delay_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;
  bool ended_ = false;
  std::thread reader_, writer_;
};

}  // namespace

struct Delay_relay::Link {
  Link(int client_fd, int server_fd, std::chrono::microseconds delay)
      : client(client_fd), server(server_fd) {
    up = std::make_unique<Delay_line>(client, server, delay);
    down = std::make_unique<Delay_line>(server, client, delay);
  }
  // The order matters: shutdown ends the blocked reads, the resets join the threads, and only then
  // are the descriptors closed, so no thread can touch a number the kernel has reused.
  ~Link() {
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
    up.reset();
    down.reset();
    close(client);
    close(server);
  }
  int client, server;
  std::unique_ptr<Delay_line> up, down;
};

Delay_relay::Delay_relay(int target_port, std::chrono::microseconds delay)
    : target_port_(target_port), delay_(delay) {
  listener_ = loopback_socket(0, true);
  if (listener_ < 0) return;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Delay_relay::~Delay_relay() {
  stopping_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  // Once the acceptor is joined no further link can be added, so clearing links_ gets them all.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) close(listener_);
  std::lock_guard<std::mutex> lock(links_mutex_);
  links_.clear();
}

void Delay_relay::accept_loop() {
  while (!stopping_) {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int server = loopback_socket(target_port_, false);
    // A refused target costs only this client; the relay goes on accepting.
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(links_mutex_);
    links_.push_back(std::make_unique<Link>(client, server, delay_));
  }
}

}  // namespace dirgate_bench
