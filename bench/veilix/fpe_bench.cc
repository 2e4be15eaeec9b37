/* Cost of the format-preserving tokens.
 *
 *  - ff1/encrypt/N, ff1/decrypt/N: Ff1_cipher on N decimal digits, empty
 *    tweak, one AES-256 key set once.
 *  - baseline/aes: the AES work of one such call and nothing else: ten
 *    single-block EVP_EncryptUpdate calls on an AES-256-ECB context, each
 *    block chained to the one before, as FF1's rounds are. (With an empty
 *    tweak every decimal length up to 56 makes one block per round; the
 *    first block of the round input is kept from call to call.)
 *  - threads: the same two on 1, 2, 4 and 8 threads, one cipher or context
 *    per thread, as rows per second of wall-clock time.
 *
 * "allocs_per_row" counts operator new calls and libcrypto's own
 * allocations (through CRYPTO_set_mem_functions, installed before anything
 * else uses libcrypto) made during the timed loop.
 */
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/ff1.h"

/* ---- allocation counting ---- */

namespace {
thread_local uint64_t allocations = 0;

void *counting_malloc(size_t size, const char *, int) {
  ++allocations;
  return std::malloc(size);
}
void *counting_realloc(void *p, size_t size, const char *, int) {
  ++allocations;
  return std::realloc(p, size);
}
void counting_free(void *p, const char *, int) { std::free(p); }
}  // namespace

void *operator new(std::size_t size) {
  ++allocations;
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

unsigned char key[32];

void allocations_per_row(benchmark::State &state, uint64_t before) {
  state.counters["allocs_per_row"] = benchmark::Counter(
      static_cast<double>(allocations - before) /
      static_cast<double>(
          std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

/* FF1 on `digits` decimal digits; each output is the next input. */
void ff1(benchmark::State &state, bool decrypting) {
  const size_t n = static_cast<size_t>(state.range(0));
  veilix::Ff1_cipher cipher;
  if (!cipher.set_key(key, sizeof key)) {
    state.SkipWithError("set_key failed");
    return;
  }
  std::vector<uint8_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(i % 10);
  cipher.encrypt(10, nullptr, 0, x.data(), n, x.data());  // fills the caches
  const uint64_t before = allocations;
  for (auto _ : state) {
    const bool ok = decrypting
                        ? cipher.decrypt(10, nullptr, 0, x.data(), n, x.data())
                        : cipher.encrypt(10, nullptr, 0, x.data(), n, x.data());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  allocations_per_row(state, before);
  state.SetItemsProcessed(state.iterations());
}

/* The AES calls of one FF1 call on up to 56 decimal digits, empty tweak. */
void baseline_aes(benchmark::State &state) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  if (context == nullptr ||
      EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    state.SkipWithError("AES context");
    EVP_CIPHER_CTX_free(context);
    return;
  }
  unsigned char block[16] = {1, 2, 3};
  const uint64_t before = allocations;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      block[15] ^= static_cast<unsigned char>(round);
      int written = 0;
      EVP_EncryptUpdate(context, block, &written, block, 16);
      benchmark::DoNotOptimize(written);
    }
    benchmark::ClobberMemory();
  }
  allocations_per_row(state, before);
  state.SetItemsProcessed(state.iterations());
  EVP_CIPHER_CTX_free(context);
}

}  // namespace

int main(int argc, char **argv) {
  if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc,
                               counting_free) != 1) {
    std::fprintf(stderr, "libcrypto allocated before main: cannot count\n");
    return 1;
  }
  if (RAND_bytes(key, sizeof key) != 1) return 1;

  benchmark::RegisterBenchmark("baseline/aes", baseline_aes);
  benchmark::RegisterBenchmark("ff1/encrypt",
                               [](benchmark::State &s) { ff1(s, false); })
      ->Arg(9)
      ->Arg(16)
      ->Arg(19)
      ->Arg(56);
  benchmark::RegisterBenchmark("ff1/decrypt", [](benchmark::State &s) {
    ff1(s, true);
  })->Arg(16);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto *plain =
      benchmark::RegisterBenchmark("threads/baseline/aes", baseline_aes);
  auto *encrypt = benchmark::RegisterBenchmark(
      "threads/ff1/encrypt", [](benchmark::State &s) { ff1(s, false); });
  encrypt->Arg(16);
  for (int threads : {1, 2, 4, 8})
    if (static_cast<unsigned>(threads) <= cores) {
      plain->Threads(threads);
      encrypt->Threads(threads);
    }
  plain->UseRealTime();
  encrypt->UseRealTime();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  OPENSSL_cleanse(key, sizeof key);
  return 0;
}
