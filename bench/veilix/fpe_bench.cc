/* Cost of the format-preserving tokens.
 *
 *  - ff1/encrypt/N, ff1/decrypt/N: Ff1_cipher on N decimal digits, empty
 *    tweak, one AES-256 key set once. Up to 18 digits the halves are below
 *    2^32, up to 38 below 2^64, up to 56 below 2^96 (128-bit words),
 *    beyond that long numbers.
 *  - baseline/aes: the AES work of one such call and nothing else: ten
 *    single-block EVP_EncryptUpdate calls on an AES-256-ECB context, each
 *    block chained to the one before, as FF1's rounds are. (With an empty
 *    tweak every decimal length up to 56 makes one block per round; the
 *    first block of the round input is kept from call to call.)
 *  - fpe_encrypt/16: the exported row function on a 16-digit card number
 *    with a constant key name and tweak, called as the host calls it (one
 *    fpe_encrypt_init, then rows, then fpe_encrypt_deinit), the key put
 *    into the registry directly.
 *  - fpe_encrypt_text/name: the same for fpe_encrypt_text on a name of 14
 *    letters ("Mary-Ann O'Brien": one FF1 call over radix 26);
 *    fpe_encrypt_text/address on "Flat 4, 1234567 Main St" (one call over
 *    16 letters, one over 8 digits).
 *  - threads: baseline/aes, ff1/encrypt/16 and fpe_encrypt on 1, 2, 4 and
 *    8 threads, one cipher, context or call per thread, as rows per second
 *    of wall-clock time.
 *
 * "allocs_per_row" counts operator new calls and libcrypto's own
 * allocations (through CRYPTO_set_mem_functions, installed before anything
 * else uses libcrypto) made during the timed loop.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "arg_record.h"
#include "engine/ff1.h"
#include "engine/key/key_registry.h"
#include "fake_host.h"
#include "host/plugin.h"
#include "host/udf.h"

extern "C" {
extern st_plugin _quarn_plugin_declarations_[];
extern registry_bootstrap_service *plugin_registry_service;
bool fpe_encrypt_init(udf_init *, udf_args *, char *);
char *fpe_encrypt(udf_init *, udf_args *, char *, unsigned long *,
                  unsigned char *, unsigned char *);
void fpe_encrypt_deinit(udf_init *);
bool fpe_encrypt_text_init(udf_init *, udf_args *, char *);
char *fpe_encrypt_text(udf_init *, udf_args *, char *, unsigned long *,
                       unsigned char *, unsigned char *);
void fpe_encrypt_text_deinit(udf_init *);
}

using namespace veilix_test;

/* ---- allocation counting ---- */

namespace {

unsigned char key[32];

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
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    const bool ok = decrypting
                        ? cipher.decrypt(10, nullptr, 0, x.data(), n, x.data())
                        : cipher.encrypt(10, nullptr, 0, x.data(), n, x.data());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  allocation_count::per_row(state, before);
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
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      block[15] ^= static_cast<unsigned char>(round);
      int written = 0;
      EVP_EncryptUpdate(context, block, &written, block, 16);
      benchmark::DoNotOptimize(written);
    }
    benchmark::ClobberMemory();
  }
  allocation_count::per_row(state, before);
  state.SetItemsProcessed(state.iterations());
  EVP_CIPHER_CTX_free(context);
}

/* A token function's exports. */
struct Exports {
  bool (*init)(udf_init *, udf_args *, char *);
  char *(*row)(udf_init *, udf_args *, char *, unsigned long *, unsigned char *,
               unsigned char *);
  void (*deinit)(udf_init *);
};
const Exports FPE_ENCRYPT = {fpe_encrypt_init, fpe_encrypt, fpe_encrypt_deinit};
const Exports FPE_ENCRYPT_TEXT = {fpe_encrypt_text_init, fpe_encrypt_text,
                                  fpe_encrypt_text_deinit};

/* A token function through its exported functions, as one statement on
 * `text`. */
void token_rows(benchmark::State &state, const Exports &f, const char *text) {
  const std::vector<Arg> args = {S(text), S("bench"), S("card")};
  udf_init initid;
  std::memset(&initid, 0, sizeof initid);
  std::string charset;
  initid.extension = &charset;
  char message[QUARN_UDF_MESSAGE_SIZE];
  Arg_record init_record(args, false, "utf8mb4");
  if (f.init(&initid, init_record.get(), message)) {
    state.SkipWithError(message);
    return;
  }
  Arg_record record(args);
  char result[QUARN_UDF_RESULT_BUFFER_SIZE];
  unsigned long length = 0;
  unsigned char is_null = 0, error = 0;
  f.row(&initid, record.get(), result, &length, &is_null, &error);
  if (is_null || error) state.SkipWithError("no token");
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    char *bytes =
        f.row(&initid, record.get(), result, &length, &is_null, &error);
    benchmark::DoNotOptimize(bytes);
    benchmark::ClobberMemory();
  }
  allocation_count::per_row(state, before);
  state.SetItemsProcessed(state.iterations());
  f.deinit(&initid);
}

void fpe_encrypt_rows(benchmark::State &state) {
  token_rows(state, FPE_ENCRYPT, "4111111111111111");
}

/* Installs the plug-in and registers the benchmark's key as "bench". */
bool install_with_key() {
  plugin_registry_service = fake_host::bootstrap();
  if (_quarn_plugin_declarations_[0].init(nullptr) != 0) return false;
  char folder[] = "/tmp/veilix-fpe-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  const std::string path = std::string(folder) + "/key";
  bool loaded = false;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    FILE *file = fd < 0 ? nullptr : fdopen(fd, "w");
    if (file != nullptr) {
      for (unsigned char byte : key) std::fprintf(file, "%02x", byte);
      std::fputc('\n', file);
      std::fclose(file);
      std::string why;
      loaded = veilix::key_registry().load(path, "bench", &why);
      if (!loaded) std::fprintf(stderr, "key: %s\n", why.c_str());
    }
  }
  unlink(path.c_str());
  rmdir(folder);
  return loaded;
}

}  // namespace

int main(int argc, char **argv) {
  if (!allocation_count::count_libcrypto_allocations()) {
    std::fprintf(stderr, "libcrypto allocated before main: cannot count\n");
    return 1;
  }
  if (RAND_bytes(key, sizeof key) != 1 || !install_with_key()) return 1;

  benchmark::RegisterBenchmark("baseline/aes", baseline_aes);
  benchmark::RegisterBenchmark("ff1/encrypt",
                               [](benchmark::State &s) { ff1(s, false); })
      ->Arg(9)
      ->Arg(16)
      ->Arg(19)
      ->Arg(38)
      ->Arg(39)
      ->Arg(56);
  benchmark::RegisterBenchmark("ff1/decrypt", [](benchmark::State &s) {
    ff1(s, true);
  })->Arg(16);
  benchmark::RegisterBenchmark("fpe_encrypt/16", fpe_encrypt_rows);
  benchmark::RegisterBenchmark(
      "fpe_encrypt_text/name", [](benchmark::State &s) {
        token_rows(s, FPE_ENCRYPT_TEXT, "Mary-Ann O'Brien");
      });
  benchmark::RegisterBenchmark(
      "fpe_encrypt_text/address", [](benchmark::State &s) {
        token_rows(s, FPE_ENCRYPT_TEXT, "Flat 4, 1234567 Main St");
      });

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto *plain =
      benchmark::RegisterBenchmark("threads/baseline/aes", baseline_aes);
  auto *encrypt = benchmark::RegisterBenchmark(
      "threads/ff1/encrypt", [](benchmark::State &s) { ff1(s, false); });
  encrypt->Arg(16);
  auto *rows =
      benchmark::RegisterBenchmark("threads/fpe_encrypt/16", fpe_encrypt_rows);
  for (auto *b : {plain, encrypt, rows}) {
    for (int threads : {1, 2, 4, 8})
      if (static_cast<unsigned>(threads) <= cores) b->Threads(threads);
    b->UseRealTime();
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  _quarn_plugin_declarations_[0].deinit(nullptr);
  OPENSSL_cleanse(key, sizeof key);
  return 0;
}
