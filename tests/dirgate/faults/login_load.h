/* Login_load: threads that log in through the host continuously, with a mix
 * of right and wrong passwords, and record every login's outcome.
 *
 * Thread t logs in as generated users t+1, t+1+T, ... (cycling through
 * `users`); one login in `wrong_password_every` (default: every third) of a
 * thread sends a wrong password. After a
 * rejected login a thread pauses for 200 microseconds before the next. Each
 * login's start and end (steady clock), password kind and outcome are
 * recorded by the thread that made it; the records are read only after
 * stop(). While the load runs, the progress counters (the latest accepted
 * right-password login, the latest finished login per thread) can be polled
 * from another thread.
 *
 * Every loop is bounded: a thread stops after `max_logins_per_thread`
 * logins or when stop() is called.
 */
#ifndef DIRGATE_TESTS_FAULTS_LOGIN_LOAD_H
#define DIRGATE_TESTS_FAULTS_LOGIN_LOAD_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
class Host;
}

using Load_clock = std::chrono::steady_clock;

struct Login_record {
  Load_clock::time_point start, end;
  int user = 0;
  bool wrong_password = false;
  bool accepted = false;
  /* Accepted with an external user other than the user's own DN. */
  bool wrong_identity = false;
};

/* Counts over a set of records. */
struct Login_tally {
  std::int64_t logins = 0, accepted = 0, rejected = 0;
  std::int64_t wrong_password_accepts = 0;
  std::int64_t right_password_rejects = 0;
  std::int64_t wrong_identity_accepts = 0;
  double longest_seconds = 0;
};

class Login_load {
 public:
  /* Starts `threads` threads at once on `host`, which must outlive stop(). */
  Login_load(quarn::Host &host, int threads, int users,
             std::int64_t max_logins_per_thread = 100000,
             int wrong_password_every = 3);
  /* Requires stop() to have returned true (a thread still inside a login
   * cannot be joined safely). */
  ~Login_load();
  Login_load(const Login_load &) = delete;
  Login_load &operator=(const Login_load &) = delete;

  /* Asks every thread to finish its current login and waits until all have
   * returned, at most `limit`. False when a thread is still inside a login
   * then; the threads are then left running. */
  bool stop(std::chrono::seconds limit);

  /* Waits (polling, at most until `deadline`) until a right-password login
   * that ended after `after` was accepted; true when one was, with its end
   * time in *when (when not null). */
  bool wait_for_right_accept(Load_clock::time_point after,
                             Load_clock::time_point deadline,
                             Load_clock::time_point *when = nullptr) const;
  /* Waits (polling, at most until `deadline`) until every thread has
   * finished a login that started after `after`. */
  bool wait_for_every_thread_to_finish_one(
      Load_clock::time_point after, Load_clock::time_point deadline) const;

  /* All records, after stop(). */
  std::vector<Login_record> records() const;

  static Login_tally tally(const std::vector<Login_record> &records);
  /* Records whose login started at or after `from` and ended before `to`. */
  static std::vector<Login_record> between(
      const std::vector<Login_record> &records, Load_clock::time_point from,
      Load_clock::time_point to);
  /* Records whose login started at or after `from`. */
  static std::vector<Login_record> started_after(
      const std::vector<Login_record> &records, Load_clock::time_point from);

 private:
  struct Worker {
    std::vector<Login_record> records;
    /* Steady-clock nanoseconds: start of the latest finished login, and end
     * of the latest accepted right-password login (0: none yet). */
    std::atomic<std::int64_t> last_finished_start{0};
    std::atomic<std::int64_t> last_right_accept_end{0};
    std::thread thread;
  };

  void run(Worker &worker, int index);

  quarn::Host &host_;
  int threads_;
  int users_;
  std::int64_t max_logins_;
  int wrong_every_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  bool joined_ = false;
};

/* Writes the tally as one line "[label] logins N, accepted N, ..." on
 * standard output (flushed), for the test's log. */
void print_tally(const std::string &label, const Login_tally &t);

#endif
