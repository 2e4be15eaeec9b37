#include "engine/random_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace veilix {
namespace {

/* Expected values were computed outside this code base with an
 * independent MT19937 (standard single-value initialisation) and
 * xorshift128+ written from their published definitions. 0xd091bb5c is the
 * well-known first MT19937 output for seed 5489. */
struct Seed_case {
  uint32_t seed;
  uint64_t s0, s1;
  uint64_t first_outputs[3];
};
const Seed_case SEED_CASES[] = {
    {5489,
     0x22ae9ef6d091bb5cULL,
     0xd5c31f79e7e1faeeULL,
     {0x61c904fe6a841b71ULL, 0x713b243fe79b13c0ULL, 0x90a6ebf015d81033ULL}},
    {20261222,
     0xa4659cf8e7403f17ULL,
     0x15d08e83833370f7ULL,
     {0xe3976cee08d6ca57ULL, 0x679ec1d50cdda8cfULL, 0xfb2b743347bd25eeULL}},
};

TEST(Random_engine, SeedingAndNextMatchAnIndependentReference) {
  for (const Seed_case &c : SEED_CASES) {
    Random_engine engine = Random_engine::from_seed(c.seed);
    EXPECT_EQ(engine.s0(), c.s0) << c.seed;
    EXPECT_EQ(engine.s1(), c.s1) << c.seed;
    for (uint64_t want : c.first_outputs)
      EXPECT_EQ(engine.next(), want) << c.seed;
  }
}

TEST(Random_engine, DrawStaysBelowItsBoundAndIsNextModuloN) {
  for (uint64_t n :
       {uint64_t{2}, uint64_t{7}, uint64_t{10}, uint64_t{1000}, UINT64_MAX}) {
    Random_engine engine(0x1234, 0x5678);
    Random_engine twin(0x1234, 0x5678);
    const auto values = engine.draw(n, 500);
    ASSERT_EQ(values.size(), 500u);
    for (uint64_t v : values) {
      EXPECT_LT(v, n);
      EXPECT_EQ(v, twin.next() % n) << n;
    }
  }
}

TEST(Random_engine, DrawOfOneValueOrOfNothingDoesNotAdvance) {
  Random_engine engine(11, 22);
  EXPECT_EQ(engine.draw(1, 5), std::vector<uint64_t>(5, 0));
  EXPECT_TRUE(engine.draw(0, 5).empty());
  EXPECT_TRUE(engine.draw(10, 0).empty());
  EXPECT_EQ(engine.draw_one(1), 0u);
  EXPECT_EQ(engine.s0(), 11u);
  EXPECT_EQ(engine.s1(), 22u);
}

TEST(Random_engine, SelfSeededEnginesAreIndependent) {
  std::set<std::pair<uint64_t, uint64_t>> states;
  for (int i = 0; i < 64; ++i) {
    Random_engine engine;
    states.insert({engine.s0(), engine.s1()});
  }
  // 64 draws of a 32-bit seed collide with chance below 1e-6.
  EXPECT_GE(states.size(), 63u);
}

}  // namespace
}  // namespace veilix
