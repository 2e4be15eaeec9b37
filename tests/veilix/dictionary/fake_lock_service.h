/* A stand-in for the host's read/write lock instrumentation, for the unit
 * tests that link the dictionary code without a host. It counts every wait
 * and unlock reported to it and the holds still open. */
#ifndef TESTS_VEILIX_DICTIONARY_FAKE_LOCK_SERVICE_H
#define TESTS_VEILIX_DICTIONARY_FAKE_LOCK_SERVICE_H

#include <atomic>
#include <string>

struct Fake_lock_counts {
  std::atomic<long> read_waits{0};
  std::atomic<long> write_waits{0};
  std::atomic<long> unlocks{0};
  std::atomic<long> instruments{0};        // handles handed out
  std::atomic<long> foreign_reporters{0};  // waits reported from elsewhere
                                           // than the guard's header
  long open_holds() const { return read_waits + write_waits - unlocks; }
};

extern Fake_lock_counts fake_lock_counts;

#endif
