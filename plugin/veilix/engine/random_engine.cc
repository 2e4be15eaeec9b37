#include "random_engine.h"

#include <sys/random.h>

#include <random>

namespace veilix {

uint32_t Random_engine::os_random_value() {
  uint32_t value = 0;
  // getrandom never blocks once the kernel pool is initialised and needs no
  // file descriptor; fall back to the standard device if it is unavailable.
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value))
    return value;
  std::random_device device;
  return static_cast<uint32_t>(device());
}

Random_engine Random_engine::from_seed(uint32_t seed) {
  std::mt19937 twister(seed);
  const uint64_t w0 = twister();
  const uint64_t w1 = twister();
  const uint64_t w2 = twister();
  const uint64_t w3 = twister();
  return Random_engine(w0 + (w1 << 32), w2 + (w3 << 32));
}

Random_engine::Random_engine() : Random_engine(from_seed(os_random_value())) {}

std::vector<uint64_t> Random_engine::draw(uint64_t n, uint64_t count) {
  if (n == 0 || count == 0) return {};
  std::vector<uint64_t> values(count, 0);
  if (n == 1) return values;
  for (auto &value : values) value = next() % n;
  return values;
}

}  // namespace veilix
