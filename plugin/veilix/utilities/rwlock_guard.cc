/*
 * Implements the slots behind the lock. A reader locks the one slot its thread number maps to and
 * must pass that index back to unlock_shared, while a writer sweeps all slots upward and frees
 * them downward. is_held makes the same sweep without waiting.
 */
#include "rwlock_guard.h"

#include <atomic>

namespace veilix {

namespace {

// Threads get slots in the order they first read-lock any such lock, so
// up to SLOTS threads never share one.
std::atomic<size_t> next_thread_slot{0};

size_t thread_slot(size_t slots) {
  // Runs once per thread, at its first call. Of threads numbered from 0, number 33 gets slot 33 %
  // 32 = 1 and shares it with thread 1.
  thread_local const size_t slot = next_thread_slot.fetch_add(1);
  return slot % slots;
}

}  // namespace

Instrumented_rwlock::Instrumented_rwlock(psi_key key) {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
#ifdef __GLIBC__
  pthread_rwlockattr_setkind_np(&attributes,
                                PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  for (Slot &slot : slots_) pthread_rwlock_init(&slot.native, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (psi_rwlock_service != nullptr)
    instrument_ = psi_rwlock_service->init_rwlock(key, this);
}

Instrumented_rwlock::~Instrumented_rwlock() {
  if (instrument_ != nullptr && psi_rwlock_service != nullptr)
    psi_rwlock_service->destroy_rwlock(instrument_);
  for (Slot &slot : slots_) pthread_rwlock_destroy(&slot.native);
}

int Instrumented_rwlock::lock_shared(size_t *slot) {
  *slot = thread_slot(SLOTS);
  return pthread_rwlock_rdlock(&slots_[*slot].native);
}

void Instrumented_rwlock::unlock_shared(size_t slot) {
  pthread_rwlock_unlock(&slots_[slot].native);
}

int Instrumented_rwlock::lock_exclusive() {
  // Writers all start at slot 0, so two of them cannot each hold a slot the other waits for.
  for (size_t i = 0; i < SLOTS; ++i) {
    int rc = pthread_rwlock_wrlock(&slots_[i].native);
    // A failure at slot 3 frees slots 2, 1 and 0, so the caller holds nothing.
    if (rc != 0) {
      while (i-- > 0) pthread_rwlock_unlock(&slots_[i].native);
      return rc;
    }
  }
  return 0;
}

void Instrumented_rwlock::unlock_exclusive() {
  for (size_t i = SLOTS; i-- > 0;) pthread_rwlock_unlock(&slots_[i].native);
}

bool Instrumented_rwlock::is_held() {
  for (size_t i = 0; i < SLOTS; ++i) {
    if (pthread_rwlock_trywrlock(&slots_[i].native) != 0) {
      while (i-- > 0) pthread_rwlock_unlock(&slots_[i].native);
      return true;
    }
  }
  unlock_exclusive();
  return false;
}

}  // namespace veilix
