/* Capture_server: a loopback TCP listener that records what clients send it
 * and then drops the connection without an answer, as a server that a
 * referral names might. A test reads every byte that reached it (to see
 * that no password did) and how many connections it took.
 *
 * It listens on a loopback address of the test's choice ("127.0.0.43") on
 * a port the kernel picks. A thread of its own accepts one connection at a
 * time, reads until the client's first LDAP message is complete (its BER
 * length says when), the client closes, 64 KiB came or 10 s passed, records
 * the bytes, and closes the connection: the client's request fails as
 * against a server that went away. The bytes are recorded before the close,
 * so a client that saw its connection dropped finds them recorded. At most
 * 1024 connections are served; the thread ends with the object.
 */
#ifndef TESTS_SUPPORT_CAPTURE_SERVER_H
#define TESTS_SUPPORT_CAPTURE_SERVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class Capture_server {
 public:
  /* Listens on `address`; port() is 0 when that failed. */
  explicit Capture_server(const std::string &address);
  ~Capture_server();
  Capture_server(const Capture_server &) = delete;
  Capture_server &operator=(const Capture_server &) = delete;

  int port() const { return port_; }
  /* "address:port", a server_host entry. */
  std::string entry() const { return address_ + ":" + std::to_string(port_); }
  /* "ldap://address:port". */
  std::string url() const { return "ldap://" + entry(); }

  /* Connections taken and every byte received so far, in order;
   * thread-safe. */
  int connections() const;
  std::string received() const;

 private:
  void serve();
  void record(int fd);

  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  int connections_ = 0;   // guarded by mutex_
  std::string received_;  // guarded by mutex_
  std::thread thread_;
};

/* A port on the loopback address `address` that nothing listens on now
 * (taken from the kernel and released at once), for a server the test
 * starts there; 0 when none. */
int free_port_on(const std::string &address);

#endif
