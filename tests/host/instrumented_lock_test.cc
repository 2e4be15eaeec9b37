// The shared locks (host/instrumented_lock.h) against the host's lock
// instrumentation: what each lock reports under its name, in both forms of
// the reader/writer lock, and that a lock without a name reports nothing.
#include "host/instrumented_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lock_instrumentation.h"

namespace {

using quarn::Instrumented_lock_guard;
using quarn::Instrumented_mutex;
using quarn::Instrumented_rwlock;
using quarn::Lock_counts;
using quarn::Lock_name;
using quarn::Rwlock_form;
using quarn::Rwlock_guard;

// Takes named and unnamed locks through short scopes, then compares what the instrumentation
// counted with the operations performed. The counts are read only after the scope that owns the
// locks has closed, because the last unlocks and the destructions happen there. The number of held
// locks is compared with a value taken beforehand, not with zero. To see a lock from outside,
// is_held is asked on a second thread, so the answer does not depend on what the calling thread
// itself holds.
bool held_elsewhere(Instrumented_rwlock &lock) {
  bool held = false;
  std::thread probe([&] { held = lock.is_held(); });
  probe.join();
  return held;
}

struct Form_case {
  Rwlock_form form;
  Lock_name *name;  // registered once per case, so its counts are its own
  const char *shown;
};

TEST(Instrumented_lock, rwlock_reports_each_wait_and_unlock_under_its_name) {
  static Lock_name slotted{"test", "test_rwlock_slotted"};
  static Lock_name single{"test", "test_rwlock_single"};
  const Form_case cases[] = {
      {Rwlock_form::PER_THREAD_SLOTS, &slotted, "test_rwlock_slotted"},
      {Rwlock_form::SINGLE, &single, "test_rwlock_single"}};
  for (const Form_case &c : cases) {
    Lock_name &name = *c.name;
    const long long held_before = quarn::held_lock_count();
    {
      Instrumented_rwlock first(name, c.form), second(name, c.form);
      ASSERT_NE(first.instrument(), nullptr) << c.shown;
      {
        Rwlock_guard read(first, Rwlock_guard::READ);
        // A read hold counts as held, seen from another thread, but not as exclusive.
        EXPECT_FALSE(first.held_exclusively()) << c.shown;
        EXPECT_TRUE(held_elsewhere(first)) << c.shown;
        EXPECT_EQ(quarn::held_lock_count(), held_before + 1) << c.shown;
      }
      EXPECT_FALSE(held_elsewhere(first)) << c.shown;
      {
        Rwlock_guard write(second, Rwlock_guard::WRITE);
        EXPECT_TRUE(second.held_exclusively()) << c.shown;
        EXPECT_TRUE(held_elsewhere(second)) << c.shown;
      }
      EXPECT_FALSE(second.held_exclusively()) << c.shown;
      EXPECT_FALSE(held_elsewhere(second)) << c.shown;
      // A reader after a writer finds the lock free again.
      Rwlock_guard read(second, Rwlock_guard::READ);
    }
    Lock_counts counts = quarn::lock_counts_of(c.shown);
    EXPECT_EQ(counts.registered, 1) << c.shown;  // two locks, one name
    EXPECT_EQ(counts.created, 2) << c.shown;
    EXPECT_EQ(counts.destroyed, 2) << c.shown;
    // The reads are one on first and one on second after its writer; with the single write that
    // makes 2 + 1 = 3 unlocks. The last read guard is declared after both locks, so it unlocks
    // before they are destroyed.
    EXPECT_EQ(counts.read_waits, 2) << c.shown;
    EXPECT_EQ(counts.write_waits, 1) << c.shown;
    EXPECT_EQ(counts.try_waits, 0) << c.shown;
    EXPECT_EQ(counts.unlocks, 3) << c.shown;
    EXPECT_EQ(quarn::held_lock_count(), held_before) << c.shown;
  }
}

TEST(Instrumented_lock,
     mutex_reports_locks_and_tries_and_a_failed_try_holds_nothing) {
  static Lock_name name{"test", "test_mutex"};
  const long long held_before = quarn::held_lock_count();
  {
    Instrumented_mutex mutex(name);
    ASSERT_NE(mutex.instrument(), nullptr);
    { Instrumented_lock_guard guard(mutex); }
    if (mutex.try_lock()) {
      // ADOPT takes over the hold that try_lock gained, without locking again, and the guard
      // unlocks it at the end of the block.
      Instrumented_lock_guard adopted(mutex, Instrumented_lock_guard::ADOPT);
      bool taken_elsewhere = false;
      std::thread other([&] {
        // The mutex stays held until join returns, so this try must fail. Should it succeed, the
        // thread unlocks again, so the mutex is not left locked.
        if (mutex.try_lock()) {
          taken_elsewhere = true;
          mutex.unlock();
        }
      });
      other.join();
      EXPECT_FALSE(taken_elsewhere);
    } else {
      ADD_FAILURE() << "a try_lock of a free mutex failed";
    }
  }
  Lock_counts counts = quarn::lock_counts_of("test_mutex");
  EXPECT_EQ(counts.registered, 1);
  EXPECT_EQ(counts.created, 1);
  EXPECT_EQ(counts.destroyed, 1);
  EXPECT_EQ(counts.write_waits, 1);
  // A failed try is counted as well: the successful one and the one from the other thread make 2.
  // Only the plain guard and the adopted one unlock, which also makes 2.
  EXPECT_EQ(counts.try_waits, 2);
  EXPECT_EQ(counts.unlocks, 2);
  EXPECT_EQ(quarn::held_lock_count(), held_before);
}

TEST(Instrumented_lock, a_lock_without_a_name_reports_nothing) {
  // The counts are compared before and after, so anything counted here earlier does not matter.
  const Lock_counts before = quarn::lock_counts_of("");
  const long long held_before = quarn::held_lock_count();
  {
    Instrumented_mutex mutex;
    Instrumented_rwlock slotted, single(Rwlock_form::SINGLE);
    EXPECT_EQ(mutex.instrument(), nullptr);
    EXPECT_EQ(slotted.instrument(), nullptr);
    EXPECT_EQ(single.instrument(), nullptr);
    Instrumented_lock_guard guard(mutex);
    Rwlock_guard read(slotted, Rwlock_guard::READ);
    Rwlock_guard write(single, Rwlock_guard::WRITE);
    // Without a name the lock still works as a lock and knows that it is held; only the reporting
    // is absent.
    EXPECT_TRUE(held_elsewhere(single));
  }
  // Read after the block, so that the guards' unlocks would show here if they were reported.
  const Lock_counts after = quarn::lock_counts_of("");
  EXPECT_EQ(after.created, before.created);
  EXPECT_EQ(after.read_waits, before.read_waits);
  EXPECT_EQ(after.write_waits, before.write_waits);
  EXPECT_EQ(after.unlocks, before.unlocks);
  EXPECT_EQ(quarn::held_lock_count(), held_before);
}

}  // namespace
