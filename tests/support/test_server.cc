/*
 * Common life cycle for test servers: a derived class gets a folder and log path here, starts
 * process_, then calls wait_ready() with its own probe. end() stops the process before deleting
 * the folder.
 */
#include "test_server.h"

#include <filesystem>
#include <thread>

#include "process_tools.h"

namespace test_support {

void Test_server::end() {
  stop();
  // A folder not made by make_own_folder() is kept. Clearing both fields below makes a second call
  // harmless.
  if (!own_folder_ || folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
  own_folder_ = false;
}

bool Test_server::make_own_folder(const std::string &prefix) {
  folder_ = make_temp_folder(prefix, &error_);
  own_folder_ = !folder_.empty();
  return own_folder_;
}

void Test_server::choose_log_file(const std::string &log_dir,
                                  const std::string &file,
                                  const std::string &fallback) {
  std::string dir = log_dir.empty() ? "test-logs" : log_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An absolute path stays valid if the working folder changes later.
  log_file_ =
      (ec ? fallback : std::filesystem::absolute(dir).string()) + "/" + file;
}

bool Test_server::wait_ready(const char *program,
                             const std::function<bool()> &answers,
                             std::chrono::milliseconds step,
                             std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // 10 s in 50 ms steps gives 200 attempts. Slow probes reach the deadline first. A zero step
  // would divide by zero.
  const long attempts = static_cast<long>(limit / step);
  for (long attempt = 0; attempt < attempts && Clock::now() < deadline;
       ++attempt) {
    // Checked before each probe, so an early exit is reported with the log's tail instead of as a
    // timeout.
    if (process_.ended()) {
      process_.kill_hard();
      error_ = std::string(program) + " exited during start; log " + log_file_ +
               ":\n" + read_tail(log_file_, 2000);
      return false;
    }
    if (answers()) return true;
    std::this_thread::sleep_for(step);
  }
  // The process is still running after a timeout; the caller must stop it.
  error_ = std::string(program) + " did not answer within " +
           std::to_string(limit.count()) + " s; log " + log_file_;
  return false;
}

}  // namespace test_support
