/* Child_server: the life of a test server's process (slapd, samba, dnsmasq),
 * owned by the object that started it.
 *
 * start() forks and runs the program with its standard input from /dev/null
 * and its output and error appended to a log file. stop() ends it gently
 * (SIGTERM, and SIGCONT when frozen, then a bounded wait of 10 s) and then
 * for certain (SIGKILL); kill_hard() goes straight to SIGKILL. Both reap the
 * child. freeze() and thaw() send SIGSTOP and SIGCONT: the server keeps its
 * sockets but answers nothing until it is thawed. The destructor stops what
 * is still running, also when a test failed; detach() gives the process up
 * instead, so that it outlives the object.
 *
 * The child is reaped only by stop() and kill_hard(): until then an ended
 * child stays a zombie, so its PID (and its process group id) cannot be
 * taken by another process, and signalling it can reach nothing else.
 *
 * Not thread-safe: one thread drives one Child_server, and with
 * die_with_parent the child dies with that thread.
 */
#ifndef TESTS_SUPPORT_CHILD_SERVER_H
#define TESTS_SUPPORT_CHILD_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

/* How a Child_server starts its program. */
struct Child_launch {
  /* The child gets SIGKILL when the thread that started it ends; otherwise
   * it leaves the session, out of reach of a shell's job control. */
  bool die_with_parent = true;
  /* The child leads a session and process group of its own, and every
   * signal goes to the whole group: for a server that forks workers, which
   * are then frozen and ended with it. After the leader is reaped, the
   * bounded wait goes on until no process of the group is left, so that
   * none still holds the server's ports for a restart. */
  bool whole_group = false;
  /* A descriptor of this process that the child (and whatever it starts)
   * keeps open across exec, such as a lock held while the server lives; -1
   * for none. */
  int inherited_fd = -1;
};

class Child_server {
 public:
  Child_server() = default;
  ~Child_server();
  Child_server(const Child_server &) = delete;
  Child_server &operator=(const Child_server &) = delete;

  /* Starts args[0] (a path) with `args` when nothing runs yet. False with
   * the reason in *error when it cannot fork; a program that cannot be run
   * exits with status 127, which ended() then shows. */
  bool start(const std::vector<std::string> &args, const std::string &log,
             const Child_launch &launch, std::string *error);
  /* True when the child has ended (or none runs); it is not reaped, so a
   * readiness loop can ask this between its attempts. */
  bool ended() const;
  /* SIGTERM (and SIGCONT when frozen), a bounded wait, then SIGKILL to what
   * is left, and reaps it. No-op when nothing runs. */
  void stop();
  /* SIGKILL and reap. No-op when nothing runs. */
  void kill_hard();
  /* SIGSTOP / SIGCONT; each a no-op when nothing runs or it is already in
   * that state. freeze() returns once the kernel shows the child stopped
   * (5 s at most). */
  void freeze();
  void thaw();
  /* Gives the process up: it keeps running, and this object neither stops
   * nor signals it any more. */
  void detach();

  bool running() const { return pid_ > 0; }
  bool frozen() const { return frozen_; }
  /* The child's PID, or -1 when none runs. */
  pid_t pid() const { return pid_; }

 private:
  void end(bool gently);
  /* The PID or, for a whole group, the negated group id that kill() takes. */
  pid_t target() const { return whole_group_ ? -pid_ : pid_; }

  pid_t pid_ = -1;
  bool frozen_ = false;
  bool whole_group_ = false;
};

}  // namespace test_support

#endif
