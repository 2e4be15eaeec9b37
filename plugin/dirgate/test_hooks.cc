// The fault points of the test variant (see test_hooks.h); not part of
// dirgate.so.
#include "test_hooks.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace dirgate {

namespace {

// Guards the armed point, its fault and the pass counts.
std::mutex hooks_mutex;
std::string armed_point;
test_hooks::Fault armed_fault = test_hooks::NONE;
std::map<std::string, long> pass_counts;

std::mutex hold_mutex;
std::condition_variable hold_released;
int hold_target = 0; /* 0: no hold */
int held = 0;        /* borrows since hold_borrowers */

// Joins the parts with one space: "update" and "server_host" give "update server_host". A null
// `what` adds nothing, not even the space.
std::string point_name(const char *where, const char *what) {
  std::string name = where != nullptr ? where : "";
  if (what != nullptr) name.append(" ").append(what);
  return name;
}

}  // namespace

bool fault_point(const char *where, const char *what) {
  // Chosen under the lock, acted on after its release.
  test_hooks::Fault fault = test_hooks::NONE;
  {
    std::string name = point_name(where, what);
    std::lock_guard<std::mutex> lock(hooks_mutex);
    ++pass_counts[name];
    if (armed_fault != test_hooks::NONE && name == armed_point) {
      fault = armed_fault;
      // Disarmed before it fires, so one arming gives one fault.
      armed_fault = test_hooks::NONE;
    }
  }
  switch (fault) {
    case test_hooks::THROW_BAD_ALLOC:
      throw std::bad_alloc();
    case test_hooks::THROW_NON_STANDARD:
      // An int slips past handlers for std::exception.
      throw 42;
    case test_hooks::FAIL:
      return true;
    case test_hooks::NONE:
      break;
  }
  return false;
}

namespace test_hooks {

void arm(const char *where, const char *what, Fault fault) {
  std::string name = point_name(where, what);
  std::lock_guard<std::mutex> lock(hooks_mutex);
  armed_point = name;
  armed_fault = fault;
}

long passes(const char *where, const char *what) {
  std::string name = point_name(where, what);
  std::lock_guard<std::mutex> lock(hooks_mutex);
  // find, unlike operator[], adds no entry for a point never passed.
  auto found = pass_counts.find(name);
  return found == pass_counts.end() ? 0 : found->second;
}

void hold_borrowers(int count) {
  std::lock_guard<std::mutex> lock(hold_mutex);
  hold_target = count;
  held = 0;
  // A zero target meets the waiters' predicate; they only need waking.
  if (count == 0) hold_released.notify_all();
}

void borrowed() {
  std::unique_lock<std::mutex> lock(hold_mutex);
  if (hold_target == 0) return;
  // With a target of 3, two borrowers wait; the third sets the target to 0, wakes both and returns
  // at once. Later borrows then pass freely.
  if (++held >= hold_target) {
    hold_target = 0;
    hold_released.notify_all();
    return;
  }
  // The wait gives up hold_mutex, so further borrowers can be counted; the predicate keeps a
  // spurious wake-up from ending it early.
  hold_released.wait_for(lock, std::chrono::seconds(60),
                         [] { return hold_target == 0; });
}

}  // namespace test_hooks

}  // namespace dirgate
