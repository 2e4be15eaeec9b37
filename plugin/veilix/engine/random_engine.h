/* The pseudo-random engine behind every random value of veilix.
 *
 * State: two 64-bit words advanced by xorshift128+ (shifts 23, 17, 26).
 * A default-constructed engine seeds itself: one 32-bit value from the
 * operating system's random source seeds an MT19937 (standard single-value
 * initialisation); its first four outputs w0..w3 give s0 = w0 + 2^32*w1 and
 * s1 = w2 + 2^32*w3. Nothing reseeds an engine afterwards.
 *
 * An engine is a plain value with no locking: one thread at a time may use
 * it. Generators shared between threads keep one engine per thread (see
 * generator.h).
 */
#ifndef VEILIX_ENGINE_RANDOM_ENGINE_H
#define VEILIX_ENGINE_RANDOM_ENGINE_H

#include <cstdint>
#include <vector>

namespace veilix {

class Random_engine {
 public:
  /* Seeds from the operating system's random source (see above). */
  Random_engine();
  /* An engine in a given state, for fixed sequences (tests, per-thread
   * slots). No seeding happens. */
  constexpr Random_engine(uint64_t s0, uint64_t s1) : s0_(s0), s1_(s1) {}

  /* The engine that the seeding above gives for the 32-bit value `seed`. */
  static Random_engine from_seed(uint32_t seed);
  /* One 32-bit value from the operating system's random source. */
  static uint32_t os_random_value();

  /* Advances the state one step and returns the xorshift128+ output. */
  uint64_t next() {
    uint64_t t = s0_;
    const uint64_t u = s1_;
    s0_ = u;
    t ^= t << 23;
    s1_ = t ^ u ^ (t >> 17) ^ (u >> 26);
    return s1_ + u;
  }

  /* `count` values, each in [0, n): next() mod n in order, without
   * correction of the modulo bias. n = 0 or count = 0 gives an empty vector
   * and n = 1 gives zeros; in both cases the engine does not advance. */
  std::vector<uint64_t> draw(uint64_t n, uint64_t count);

  /* One value of draw(n, 1) without building a vector. Requires n >= 1;
   * n = 1 gives 0 and does not advance the engine. */
  uint64_t draw_one(uint64_t n) { return n <= 1 ? 0 : next() % n; }

  uint64_t s0() const { return s0_; }
  uint64_t s1() const { return s1_; }

 private:
  uint64_t s0_;
  uint64_t s1_;
};

}  // namespace veilix

#endif
