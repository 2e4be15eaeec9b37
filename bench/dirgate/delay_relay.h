/* Delay_relay: a TCP relay on loopback that holds every byte for a set time
 * in each direction, so that a directory behind it answers one round trip
 * (twice the delay) later than it would: the directory "far away" for a
 * benchmark on one machine whose kernel has no netem.
 *
 * It listens on 127.0.0.1 at a free port; each connection accepted is
 * relayed to the target port on 127.0.0.1 over a connection of its own.
 * Each direction of a relayed connection has a reader thread, which stamps
 * each chunk it reads with the time it is due, and a writer thread, which
 * sends it at that time: order is kept, and a chunk waits only its own
 * delay. The destructor closes every socket and joins every thread; each
 * loop ends with its socket.
 *
 * For benchmarks only: no limit on connections, no back-pressure beyond
 * the sockets' own.
 */
#ifndef BENCH_DIRGATE_DELAY_RELAY_H
#define BENCH_DIRGATE_DELAY_RELAY_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dirgate_bench {

class Delay_relay {
 public:
  /* Starts relaying to 127.0.0.1:target_port with `delay` each way. The
   * port() is 0 when the relay could not listen. */
  Delay_relay(int target_port, std::chrono::microseconds delay);
  ~Delay_relay();
  Delay_relay(const Delay_relay &) = delete;
  Delay_relay &operator=(const Delay_relay &) = delete;

  int port() const { return port_; }

 private:
  struct Link;
  void accept_loop();

  int target_port_;
  std::chrono::microseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex links_mutex_;
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace dirgate_bench

#endif
