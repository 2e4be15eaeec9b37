/* Cost of the keyed pseudonym functions, per row.
 *
 *  - NAME/BYTES: the exported row function of NAME, called as the host
 *    calls it (one NAME_init, then rows, then NAME_deinit) with a constant
 *    key name, on an input of BYTES bytes.
 *  - baseline/NAME/BYTES: a plain loop making the same libcrypto SHA-256
 *    calls and nothing else: the HMAC inner state copied from one made
 *    once, the label and the input hashed, then as many blocks as the
 *    pseudonym of that input reads (counted once beforehand), each a copy
 *    of that state finished with its counter and a copy of the outer state
 *    finished over the digest. No choices, no formatting, no frame.
 *  - hmac-oneshot/BYTES: libcrypto's one-shot HMAC() over the same message,
 *    for comparison (it builds and frees a context every call).
 *  - evp-mac-reinit/BYTES: an EVP_MAC HMAC context made once and re-used
 *    with EVP_MAC_init(NULL key), the other way to keep a keyed context;
 *    shown for its allocations per row.
 *  - threads/NAME: NAME on 1, 2, 4 and 8 threads, each thread with its own
 *    call, as rows per second of wall-clock time; threads-baseline/NAME the
 *    baseline likewise.
 *
 * "allocs_per_row" counts operator new calls and libcrypto's own
 * allocations (CRYPTO_set_mem_functions, installed before anything else
 * uses libcrypto) made during the timed loop.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "arg_record.h"
#include "engine/dictionary/registry.h"
#include "engine/key/key_registry.h"
#include "fake_host.h"
#include "host/plugin.h"
#include "host/udf.h"

using namespace veilix_test;

/* ---- allocation counting ---- */

namespace {
// Before main, so before libcrypto allocates anything.
const bool crypto_counted = allocation_count::count_libcrypto_allocations();
}  // namespace

extern "C" {
extern st_plugin _quarn_plugin_declarations_[];
extern registry_bootstrap_service *plugin_registry_service;
#define DECLARE_FUNCTION(name)                                                 \
  bool name##_init(udf_init *, udf_args *, char *);                            \
  char *name(udf_init *, udf_args *, char *, unsigned long *, unsigned char *, \
             unsigned char *);                                                 \
  void name##_deinit(udf_init *);
DECLARE_FUNCTION(pseudo_email)
DECLARE_FUNCTION(pseudo_pan)
DECLARE_FUNCTION(pseudo_ssn)
DECLARE_FUNCTION(pseudo_us_phone)
DECLARE_FUNCTION(pseudo_text)
DECLARE_FUNCTION(pseudo_dictionary)
bool pseudo_range_init(udf_init *, udf_args *, char *);
long long pseudo_range(udf_init *, udf_args *, unsigned char *,
                       unsigned char *);
void pseudo_range_deinit(udf_init *);
}

namespace {

const std::string KEY_HEX =
    "8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c";
unsigned char key_bytes[32];

struct String_function {
  udf_init_fn init;
  udf_string_fn row;
  udf_deinit_fn deinit;
};
const String_function EMAIL{pseudo_email_init, pseudo_email,
                            pseudo_email_deinit};
const String_function PAN{pseudo_pan_init, pseudo_pan, pseudo_pan_deinit};
const String_function SSN{pseudo_ssn_init, pseudo_ssn, pseudo_ssn_deinit};
const String_function PHONE{pseudo_us_phone_init, pseudo_us_phone,
                            pseudo_us_phone_deinit};
const String_function TEXT{pseudo_text_init, pseudo_text, pseudo_text_deinit};
const String_function DICTIONARY{pseudo_dictionary_init, pseudo_dictionary,
                                 pseudo_dictionary_deinit};

/* One statement: init at construction, deinit at destruction. */
class Call {
 public:
  Call(udf_init_fn init, udf_deinit_fn deinit, const std::vector<Arg> &args)
      : deinit_(deinit) {
    std::memset(&initid_, 0, sizeof initid_);
    initid_.extension = &charset_;
    Arg_record record(args, false, "utf8mb4");
    char message[QUARN_UDF_MESSAGE_SIZE];
    if (init(&initid_, record.get(), message)) {
      std::fprintf(stderr, "init: %s\n", message);
      std::abort();
    }
  }
  ~Call() { deinit_(&initid_); }
  udf_init *get() { return &initid_; }

 private:
  udf_deinit_fn deinit_;
  udf_init initid_;
  std::string charset_;
};

/* The text of a row: digits for card numbers, letters and digits else. */
std::string input_of(size_t size, bool digits_only) {
  const char *alphabet =
      digits_only ? "4111111111111111111" : "Jane Q. Doe 1970 ";
  const size_t n = std::strlen(alphabet);
  std::string text;
  for (size_t i = 0; i < size; ++i) text.push_back(alphabet[i % n]);
  return text;
}

void string_row(benchmark::State &state, const String_function &f,
                const std::vector<Arg> &args) {
  Call call(f.init, f.deinit, args);
  Arg_record record(args);
  char result[QUARN_UDF_RESULT_BUFFER_SIZE];
  unsigned long length = 0;
  unsigned char is_null = 0, error = 0;
  f.row(call.get(), record.get(), result, &length, &is_null, &error);
  if (is_null || error) {
    state.SkipWithError("the row gave NULL");
    return;
  }
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    char *bytes =
        f.row(call.get(), record.get(), result, &length, &is_null, &error);
    benchmark::DoNotOptimize(bytes);
    benchmark::ClobberMemory();
  }
  allocation_count::per_row(state, before);
  state.SetItemsProcessed(state.iterations());
}

void range_row(benchmark::State &state) {
  std::vector<Arg> args = {I(123456789), I(-1000000), I(1000000), S("bench")};
  Call call(pseudo_range_init, pseudo_range_deinit, args);
  Arg_record record(args);
  unsigned char is_null = 0, error = 0;
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pseudo_range(call.get(), record.get(), &is_null, &error));
  }
  allocation_count::per_row(state, before);
  state.SetItemsProcessed(state.iterations());
}

/* ---- the baseline: the derivation as a plain loop ---- */

/* HMAC-SHA-256 pad states, made once per thread. */
struct Plain_hmac {
  SHA256_CTX inner, outer;
  Plain_hmac() {
    unsigned char pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = (i < 32 ? key_bytes[i] : 0) ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = (i < 32 ? key_bytes[i] : 0) ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, 64);
  }
};

/* One message's blocks: label || 0 || input hashed once, then `blocks`
 * blocks, each the prefix state with a 4-byte counter and the outer state
 * over that digest. The blocks are written to `out`. */
void plain_blocks(const Plain_hmac &mac, const std::string &label,
                  const std::string &input, uint32_t blocks,
                  unsigned char *out) {
  SHA256_CTX prefix = mac.inner, work;
  SHA256_Update(&prefix, label.c_str(), label.size() + 1);
  SHA256_Update(&prefix, input.data(), input.size());
  unsigned char inner[32];
  for (uint32_t i = 0; i < blocks; ++i, out += 32) {
    const unsigned char counter[4] = {static_cast<unsigned char>(i >> 24),
                                      static_cast<unsigned char>(i >> 16),
                                      static_cast<unsigned char>(i >> 8),
                                      static_cast<unsigned char>(i)};
    work = prefix;
    SHA256_Update(&work, counter, 4);
    SHA256_Final(inner, &work);
    work = mac.outer;
    SHA256_Update(&work, inner, 32);
    SHA256_Final(out, &work);
  }
}

/* How many blocks the choices among `choices` read from the stream of
 * `input` (reading by rejection, as the engine does). */
uint32_t blocks_read(const Plain_hmac &mac, const std::string &label,
                     const std::string &input,
                     const std::vector<uint64_t> &choices) {
  std::vector<unsigned char> stream;
  size_t used = 0;
  uint32_t blocks = 0;
  auto byte = [&]() -> unsigned {
    if (used == stream.size()) {
      stream.resize(32 * size_t{++blocks});
      plain_blocks(mac, label, input, blocks, stream.data());
    }
    return stream[used++];
  };
  for (uint64_t n : choices) {
    unsigned bytes = 0;
    while (bytes < 8 && (uint64_t{1} << (8 * bytes)) < n) ++bytes;
    const uint64_t span = uint64_t{1} << (8 * bytes);
    uint64_t v;
    do {
      v = 0;
      for (unsigned i = 0; i < bytes; ++i) v = v << 8 | byte();
    } while (v >= span - span % n);
  }
  return blocks;
}

/* The choices of each function for an input, as the engine makes them. */
std::vector<uint64_t> choices_of(const std::string &name,
                                 const std::string &input) {
  if (name == "pseudo_email") return std::vector<uint64_t>(12, 26);
  if (name == "pseudo_ssn") return {100, 70, 10000};
  if (name == "pseudo_us_phone") return std::vector<uint64_t>(7, 10);
  if (name == "pseudo_range") return {2000001};
  if (name == "pseudo_dictionary") return {1000};
  if (name == "pseudo_pan") {
    std::vector<uint64_t> c(input.size() - 1, 10);
    c[0] = 9;
    return c;
  }
  std::vector<uint64_t> c;  // pseudo_text
  for (char ch : input) {
    if (std::isalpha(static_cast<unsigned char>(ch))) c.push_back(26);
    if (std::isdigit(static_cast<unsigned char>(ch))) c.push_back(10);
  }
  return c;
}

/* The SHA-256 work of NAME's pseudonym of `input` and nothing else. */
void baseline(benchmark::State &state, const std::string &name,
              const std::string &input) {
  const Plain_hmac mac;
  std::string label = "veilix-pseudo-";  // pseudo_us_phone -> ...-us-phone
  for (char c : name.substr(7)) label += c == '_' ? '-' : c;
  const uint32_t blocks =
      blocks_read(mac, label, input, choices_of(name, input));
  std::vector<unsigned char> out(32 * size_t{blocks});
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    plain_blocks(mac, label, input, blocks, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  allocation_count::per_row(state, before);
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] =
      benchmark::Counter(blocks, benchmark::Counter::kAvgThreads);
}

/* ---- libcrypto's other HMAC forms, for comparison ---- */

void hmac_oneshot(benchmark::State &state, size_t size) {
  std::string message = "veilix-pseudo-text";
  message += '\0';
  message += input_of(size, false);
  message.append(4, '\0');  // block 0
  unsigned char out[32];
  unsigned int out_size = 0;
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    HMAC(EVP_sha256(), key_bytes, 32,
         reinterpret_cast<const unsigned char *>(message.data()),
         message.size(), out, &out_size);
    benchmark::DoNotOptimize(out);
  }
  allocation_count::per_row(state, before);
}

void evp_mac_reinit(benchmark::State &state, size_t size) {
  std::string message = "veilix-pseudo-text";
  message += '\0';
  message += input_of(size, false);
  message.append(4, '\0');  // block 0
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key_bytes, 32, params);
  unsigned char out[32];
  size_t out_size = 0;
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(message.data()),
                   message.size());
    EVP_MAC_final(ctx, out, &out_size, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  allocation_count::per_row(state, before);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

/* ---- set-up ---- */

std::string temp_file(const std::string &name, const std::string &content) {
  static std::string dir = [] {
    char pattern[] = "/tmp/veilix_pseudonym_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  std::string path = dir + "/";
  path += name;
  std::ofstream(path) << content;
  chmod(path.c_str(), 0600);
  return path;
}

void set_up() {
  if (!crypto_counted)
    std::fprintf(stderr, "libcrypto allocations uncounted\n");
  for (int i = 0; i < 32; ++i)
    key_bytes[i] = static_cast<unsigned char>(
        std::stoi(KEY_HEX.substr(2 * static_cast<size_t>(i), 2), nullptr, 16));
  plugin_registry_service = fake_host::bootstrap();
  if (_quarn_plugin_declarations_[0].init(nullptr) != 0) std::abort();
  std::string why;
  if (!veilix::key_registry().load(temp_file("key", KEY_HEX + "\n"), "bench",
                                   &why)) {
    std::fprintf(stderr, "key: %s\n", why.c_str());
    std::abort();
  }
  std::string terms;
  for (int i = 0; i < 1000; ++i) terms += "term" + std::to_string(i) + "\n";
  if (veilix::dictionary_registry.load_dictionary(temp_file("terms", terms),
                                                  "bench"))
    std::abort();
}

void register_all() {
  struct Text_case {
    const char *name;
    const String_function *function;
    bool digits;
    std::vector<size_t> sizes;
  } cases[] = {
      {"pseudo_email", &EMAIL, false, {16, 256}},
      {"pseudo_pan", &PAN, true, {16, 19}},
      {"pseudo_ssn", &SSN, false, {11}},
      {"pseudo_us_phone", &PHONE, false, {14}},
      {"pseudo_text", &TEXT, false, {16, 256}},
  };
  for (const Text_case &c : cases) {
    for (size_t size : c.sizes) {
      const std::string input = input_of(size, c.digits);
      const std::string suffix = "/" + std::to_string(size);
      const String_function *f = c.function;
      benchmark::RegisterBenchmark((c.name + suffix).c_str(),
                                   [f, input](benchmark::State &s) {
                                     string_row(s, *f, {S(input), S("bench")});
                                   });
      const std::string name = c.name;
      benchmark::RegisterBenchmark(
          ("baseline/" + name).append(suffix).c_str(),
          [name, input](benchmark::State &s) { baseline(s, name, input); });
    }
  }
  const std::string word = input_of(16, false);
  benchmark::RegisterBenchmark("pseudo_dictionary/16", [word](auto &s) {
    string_row(s, DICTIONARY, {S(word), S("bench"), S("bench")});
  });
  benchmark::RegisterBenchmark(
      "baseline/pseudo_dictionary/16",
      [word](auto &s) { baseline(s, "pseudo_dictionary", word); });
  benchmark::RegisterBenchmark("pseudo_range/8", range_row);
  benchmark::RegisterBenchmark("baseline/pseudo_range/8", [](auto &s) {
    baseline(s, "pseudo_range", std::string("\0\0\0\0\x07[\xcd\x15", 8));
  });
  for (size_t size : {16, 256}) {
    benchmark::RegisterBenchmark(
        ("hmac-oneshot/" + std::to_string(size)).c_str(),
        [size](auto &s) { hmac_oneshot(s, size); });
    benchmark::RegisterBenchmark(
        ("evp-mac-reinit/" + std::to_string(size)).c_str(),
        [size](auto &s) { evp_mac_reinit(s, size); });
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Thread_case {
    const char *name;
    const String_function *function;
    std::vector<Arg> args;
  } threaded[] = {
      {"pseudo_email", &EMAIL, {S(word), S("bench")}},
      {"pseudo_text", &TEXT, {S(word), S("bench")}},
      {"pseudo_dictionary", &DICTIONARY, {S(word), S("bench"), S("bench")}},
  };
  for (const Thread_case &c : threaded) {
    const String_function *f = c.function;
    std::vector<Arg> args = c.args;
    const std::string name = c.name;
    auto *b = benchmark::RegisterBenchmark(
        ("threads/" + name).c_str(),
        [f, args](benchmark::State &s) { string_row(s, *f, args); });
    auto *plain = benchmark::RegisterBenchmark(
        ("threads-baseline/" + name).c_str(),
        [name, word](benchmark::State &s) { baseline(s, name, word); });
    for (int threads : {1, 2, 4, 8})
      if (static_cast<unsigned>(threads) <= cores) {
        b->Threads(threads);
        plain->Threads(threads);
      }
    b->UseRealTime();
    plain->UseRealTime();
  }
}

}  // namespace

int main(int argc, char **argv) {
  set_up();
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  veilix::key_registry().clear();
  return 0;
}
