// The owner of a test server's process: a server's workers end with it, a
// frozen server is stopped for certain, and a program that cannot run is
// seen to end and is reaped. Programs from the base system (sh, sleep) stand
// in for the servers.
#include "child_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "process_tools.h"

namespace {

using test_support::Child_launch;
using test_support::Child_server;

/* Waits for `done` in 10 ms steps, at most 10 s; its last answer. */
bool eventually(const std::function<bool()> &done) {
  for (int step = 0; step < 1000; ++step) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

/* The state letter of /proc/<pid>/stat ('T' stopped, 'Z' zombie), or '-'
 * when there is no such process. */
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '-'
                                                            : text[end + 2];
}

/* Gone, or ended and only waiting to be reaped by its new parent. */
bool ended_for_good(pid_t pid) {
  char state = state_of(pid);
  return state == '-' || state == 'Z' || state == 'X';
}

class Child_server_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    folder_ = test_support::make_temp_folder("child-server-test-", &error);
    ASSERT_FALSE(folder_.empty()) << error;
    log_ = folder_ + "/server.log";
  }
  void TearDown() override {
    std::remove(log_.c_str());
    std::remove((folder_ + "/worker").c_str());
    rmdir(folder_.c_str());
  }

  /* The PID a shell server wrote into `worker`, or 0 before it did. */
  pid_t worker() const {
    std::ifstream in(folder_ + "/worker");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  std::string folder_, log_;
};

TEST_F(Child_server_test, StoppingAWholeGroupEndsAWorkerThatOutlivesTheServer) {
  // The server ends at SIGTERM, its worker ignores it: only SIGKILL to the
  // group, after the server has ended, ends the worker.
  Child_server server;
  Child_launch launch;
  launch.whole_group = true;
  std::string error;
  ASSERT_TRUE(server.start({"/bin/sh", "-c",
                            "(trap '' TERM; exec sleep 300) & echo $! > " +
                                folder_ + "/worker; wait"},
                           log_, launch, &error))
      << error;
  ASSERT_TRUE(eventually([&] { return worker() > 0; }));
  const pid_t pid = server.pid(), sleeper = worker();
  EXPECT_EQ(getpgid(sleeper), pid);

  server.freeze();
  EXPECT_TRUE(server.frozen());
  EXPECT_TRUE(eventually([&] { return state_of(sleeper) == 'T'; }));
  server.thaw();
  EXPECT_TRUE(eventually([&] { return state_of(sleeper) != 'T'; }));

  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.pid(), -1);
  EXPECT_TRUE(ended_for_good(sleeper));
  EXPECT_EQ(state_of(pid), '-') << "the server was not reaped";
}

TEST_F(Child_server_test, AFrozenServerIsStoppedAndReaped) {
  Child_server server;
  std::string error;
  ASSERT_TRUE(server.start({"/bin/sleep", "300"}, log_, Child_launch{}, &error))
      << error;
  const pid_t pid = server.pid();
  server.freeze();
  ASSERT_TRUE(eventually([&] { return state_of(pid) == 'T'; }));
  EXPECT_FALSE(server.ended());
  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(state_of(pid), '-');
  server.stop();  // nothing runs: no signal to a PID that is not ours
  server.freeze();
  EXPECT_FALSE(server.frozen());
}

TEST_F(Child_server_test, AProgramThatCannotRunEndsAndIsReapedByKillHard) {
  Child_server server;
  std::string error;
  ASSERT_TRUE(server.start({folder_ + "/no-such-program"}, log_, Child_launch{},
                           &error))
      << error;
  const pid_t pid = server.pid();
  ASSERT_TRUE(eventually([&] { return server.ended(); }));
  // Not reaped yet: the PID still names the ended child, nothing else.
  EXPECT_EQ(state_of(pid), 'Z');
  server.kill_hard();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(state_of(pid), '-');
}

TEST_F(Child_server_test, ADetachedServerOutlivesItsOwner) {
  pid_t pid = -1;
  {
    Child_server server;
    Child_launch launch;
    launch.die_with_parent = false;
    std::string error;
    ASSERT_TRUE(server.start({"/bin/sleep", "300"}, log_, launch, &error))
        << error;
    pid = server.pid();
    server.detach();
    EXPECT_FALSE(server.running());
  }
  EXPECT_EQ(kill(pid, 0), 0) << "the owner ended a detached server";
  EXPECT_TRUE(eventually([&] { return getsid(pid) == pid; }))
      << "it did not leave the session";
  kill(pid, SIGKILL);
  EXPECT_EQ(test_support::wait_child(pid, std::chrono::seconds(10)), -1);
}

}  // namespace
