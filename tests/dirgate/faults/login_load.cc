/*
 * Drives logins against a host from several threads at once and sorts the outcomes into tallies.
 * The constructor starts the workers; each appends to its own record list without a lock and
 * publishes two times through atomics, which the two wait functions poll while the load runs.
 * stop() raises a shared flag, waits for the running count to reach zero and joins; records()
 * yields nothing before that. The static helpers then cut the records into time windows and count
 * them.
 */
#include "login_load.h"

#include <algorithm>
#include <cstdio>

#include "host/host.h"
#include "test_directory.h"

namespace {

// A plain 64-bit count lets a worker publish a time through an atomic.
std::int64_t to_ns(Load_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

Load_clock::time_point from_ns(std::int64_t ns) {
  return Load_clock::time_point(std::chrono::nanoseconds(ns));
}

void sleep_a_little() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

Login_load::Login_load(quarn::Host &host, int threads, int users,
                       std::int64_t max_logins_per_thread,
                       int wrong_password_every)
    : host_(host),
      threads_(threads),
      users_(users),
      max_logins_(max_logins_per_thread),
      wrong_every_(wrong_password_every) {
  // Every Worker exists before the first thread starts, so workers_ never grows while a thread
  // looks itself up in it. running_ is set before the threads too, or an early finisher's
  // decrement would be lost.
  for (int i = 0; i < threads_; ++i)
    workers_.push_back(std::make_unique<Worker>());
  running_ = threads_;
  for (int i = 0; i < threads_; ++i)
    workers_[i]->thread = std::thread([this, i] { run(*workers_[i], i); });
}

Login_load::~Login_load() {
  if (!joined_) {
    stopping_ = true;
    // Only reached when stop() was not called; a thread inside a hung login
    // makes this wait forever, which the suite's time-out reports.
    for (auto &worker : workers_)
      if (worker->thread.joinable()) worker->thread.join();
  }
}

void Login_load::run(Worker &worker, int index) {
  worker.records.reserve(4096);
  int user = index % users_;
  for (std::int64_t i = 0; i < max_logins_ && !stopping_.load(); ++i) {
    Login_record record;
    record.user = user + 1;
    // With wrong_every_ 4, logins 1, 5 and 9 are wrong and login 0 is right; with 1 none is wrong.
    // Zero is not allowed, being a divisor.
    record.wrong_password = i % wrong_every_ == 1;
    std::string uid = Test_directory::generated_uid(record.user);
    std::string password = Test_directory::generated_password(record.user);
    if (record.wrong_password) password += "-wrong";
    record.start = Load_clock::now();
    quarn::Login_result result = host_.login(uid, password, "127.0.0.1");
    record.end = Load_clock::now();
    record.accepted = result.accepted;
    record.wrong_identity =
        result.accepted &&
        result.external_user != Test_directory::generated_dn(record.user);
    worker.records.push_back(record);
    // The start is published, not the end, so a waiter can tell a login begun after a given moment
    // from one that merely ended after it.
    worker.last_finished_start.store(to_ns(record.start));
    if (record.accepted && !record.wrong_password)
      worker.last_right_accept_end.store(to_ns(record.end));
    // With 16 threads and 64 users, thread 3 cycles through indexes 3, 19, 35 and 51, so no two
    // threads share a user.
    user = (user + threads_) % users_;
    // A rejected client tries again after a short pause, as clients do; it
    // also keeps the records of an outage (thousands of refusals a second)
    // within bounds.
    if (!record.accepted)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  running_.fetch_sub(1);
}

// On false the threads are still running and unjoined: records() stays empty, and the destructor
// would wait for them without limit.
bool Login_load::stop(std::chrono::seconds limit) {
  stopping_ = true;
  Load_clock::time_point deadline = Load_clock::now() + limit;
  while (running_.load() > 0 && Load_clock::now() < deadline) sleep_a_little();
  if (running_.load() > 0) return false;
  for (auto &worker : workers_) worker->thread.join();
  joined_ = true;
  return true;
}

// Takes the earliest among the workers' latest right accepts: for `after` 100 and ends 90, 130 and
// 120 it gives 120. A worker may accept again between polls, so the time can be slightly later
// than the true first. Zero means none found.
bool Login_load::wait_for_right_accept(Load_clock::time_point after,
                                       Load_clock::time_point deadline,
                                       Load_clock::time_point *when) const {
  std::int64_t after_ns = to_ns(after);
  for (;;) {
    std::int64_t first = 0;
    for (const auto &worker : workers_) {
      std::int64_t end = worker->last_right_accept_end.load();
      if (end > after_ns && (first == 0 || end < first)) first = end;
    }
    if (first != 0) {
      if (when != nullptr) *when = from_ns(first);
      return true;
    }
    if (Load_clock::now() >= deadline || running_.load() == 0) return false;
    sleep_a_little();
  }
}

// A worker that has used up its logins cannot satisfy this any more, so the wait then lasts until
// the deadline.
bool Login_load::wait_for_every_thread_to_finish_one(
    Load_clock::time_point after, Load_clock::time_point deadline) const {
  std::int64_t after_ns = to_ns(after);
  for (;;) {
    bool all =
        std::all_of(workers_.begin(), workers_.end(), [&](const auto &worker) {
          return worker->last_finished_start.load() >= after_ns;
        });
    if (all) return true;
    if (Load_clock::now() >= deadline) return false;
    sleep_a_little();
  }
}

std::vector<Login_record> Login_load::records() const {
  std::vector<Login_record> all;
  // The lists are unguarded, so they are read only after the join.
  if (!joined_) return all;
  for (const auto &worker : workers_)
    all.insert(all.end(), worker->records.begin(), worker->records.end());
  return all;
}

Login_tally Login_load::tally(const std::vector<Login_record> &records) {
  Login_tally t;
  for (const Login_record &r : records) {
    ++t.logins;
    if (r.accepted) {
      ++t.accepted;
      if (r.wrong_password) ++t.wrong_password_accepts;
      if (r.wrong_identity) ++t.wrong_identity_accepts;
    } else {
      ++t.rejected;
      if (!r.wrong_password) ++t.right_password_rejects;
    }
    t.longest_seconds =
        std::max(t.longest_seconds,
                 std::chrono::duration<double>(r.end - r.start).count());
  }
  return t;
}

// Keeps logins lying wholly inside the window: for 10 to 20, one from 12 to 19 stays, while 9 to
// 12 and 12 to 20 are dropped. Logins straddling a change of the directory thus count for neither
// side.
std::vector<Login_record> Login_load::between(
    const std::vector<Login_record> &records, Load_clock::time_point from,
    Load_clock::time_point to) {
  std::vector<Login_record> out;
  for (const Login_record &r : records)
    if (r.start >= from && r.end < to) out.push_back(r);
  return out;
}

std::vector<Login_record> Login_load::started_after(
    const std::vector<Login_record> &records, Load_clock::time_point from) {
  std::vector<Login_record> out;
  for (const Login_record &r : records)
    if (r.start >= from) out.push_back(r);
  return out;
}

void print_tally(const std::string &label, const Login_tally &t) {
  std::printf(
      "[%s] logins %lld, accepted %lld, rejected %lld, wrong-password accepts "
      "%lld, right-password rejects %lld, accepted as someone else %lld, "
      "longest login %.3f s\n",
      label.c_str(), static_cast<long long>(t.logins),
      static_cast<long long>(t.accepted), static_cast<long long>(t.rejected),
      static_cast<long long>(t.wrong_password_accepts),
      static_cast<long long>(t.right_password_rejects),
      static_cast<long long>(t.wrong_identity_accepts), t.longest_seconds);
  std::fflush(stdout);
}
