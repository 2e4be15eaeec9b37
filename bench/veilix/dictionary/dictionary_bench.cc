// Dictionary benchmark. Run: build/bin/veilix_dictionary_bench
// (no host: the lock is not instrumented, see host_symbols.cc)
//  - BM_sort_u_baseline and BM_load_million: the same generated file of one
//    million distinct lines, read by `LC_ALL=C sort -u` (output discarded)
//    and by load_dictionary; the load should stay within twice the
//    baseline.
//  - BM_contains and BM_draw on that dictionary.
//  - BM_gen_dictionary_row on 1 to 8 threads, each thread one call of the
//    exported row function, while a background thread loads and drops other
//    dictionaries; rows per second should reach 0.75 x T of one thread.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/registry.h"
#include "host/udf.h"

extern "C" {
char *gen_dictionary(udf_init *, udf_args *, char *, unsigned long *,
                     unsigned char *, unsigned char *);
void gen_dictionary_deinit(udf_init *);
}

namespace {

using veilix::dictionary_registry;
using veilix::Rwlock_guard;

constexpr int k_million = 1000000;

struct Fixture {
  std::string dir;
  std::string million;  // one million distinct lines, shuffled
  std::string small;    // a thousand lines, for the background loads
  std::vector<std::string> probes;  // half present, half absent

  Fixture() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/veilix-dict-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    million = dir + "/million.txt";
    small = dir + "/small.txt";

    // Distinct by construction: a bijective scramble of the index, written
    // in scrambled order, with a varying letter tail.
    std::ofstream out(million, std::ios::binary);
    std::string line;
    for (uint32_t i = 0; i < k_million; ++i) {
      uint64_t k =
          (uint64_t{i} * 2654435761u) % 1000003u;  // a bijection below 1000003
      line = "customer ";
      line += std::to_string(k);
      line += ' ';
      line.append(k % 13, static_cast<char>('a' + k % 26));
      out << line << '\n';
      if (i % 2000 == 0) probes.push_back(line);
      if (i % 2000 == 1000) probes.push_back(line + "!");
    }
    out.close();
    std::ofstream small_out(small, std::ios::binary);
    for (int i = 0; i < 1000; ++i) small_out << "term " << i << '\n';
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void drop(const std::string &name) {
  decltype(dictionary_registry.dictionaries)::node_type node;
  Rwlock_guard guard(dictionary_registry.lock, Rwlock_guard::WRITE);
  node = dictionary_registry.dictionaries.extract(name);
}

void BM_sort_u_baseline(benchmark::State &state) {
  std::string command =
      "LC_ALL=C sort -u '" + fixture().million + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sort failed");
  }
  state.SetItemsProcessed(state.iterations() * k_million);
}
BENCHMARK(BM_sort_u_baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_load_million(benchmark::State &state) {
  for (auto _ : state) {
    if (dictionary_registry.load_dictionary(fixture().million, "million-load"))
      state.SkipWithError("load failed");
    state.PauseTiming();
    drop("million-load");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k_million);
}
BENCHMARK(BM_load_million)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

const veilix::IDictionary<std::string> &million_dictionary() {
  static bool loaded =
      !dictionary_registry.load_dictionary(fixture().million, "million");
  if (!loaded) std::abort();
  return *dictionary_registry.dictionaries.at("million");
}

void BM_contains(benchmark::State &state) {
  const auto &dictionary = million_dictionary();
  const auto &probes = fixture().probes;
  size_t i = 0;
  for (auto _ : state) {
    Rwlock_guard guard(dictionary_registry.lock, Rwlock_guard::READ);
    benchmark::DoNotOptimize(dictionary.contains(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_contains);

void BM_draw(benchmark::State &state) {
  const auto &dictionary = million_dictionary();
  veilix::Random_engine engine;
  for (auto _ : state) {
    Rwlock_guard guard(dictionary_registry.lock, Rwlock_guard::READ);
    benchmark::DoNotOptimize(dictionary.get_random_term(engine).size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_draw);

// Loads and drops other dictionaries for as long as the row benchmark runs.
std::atomic<bool> churn_stop{false};
std::atomic<long> churn_cycles{0};

void churn() {
  for (long i = 0; i < 100000000 && !churn_stop; ++i) {
    std::string name = "churn " + std::to_string(i % 4);
    dictionary_registry.load_dictionary(fixture().small, name);
    drop(name);
    ++churn_cycles;
  }
}

void BM_gen_dictionary_row(benchmark::State &state) {
  million_dictionary();
  static std::thread churner;
  if (state.thread_index() == 0) {
    churn_stop = false;
    churner = std::thread(churn);
  }
  std::string name = "million";
  enum quarn_arg_type type = QUARN_STRING_RESULT;
  char *value = name.data();
  unsigned long length = name.size();
  udf_args args{1, &type, &value, &length, nullptr, nullptr};
  udf_init call{true, 0, nullptr, false, nullptr};
  char result[QUARN_UDF_RESULT_BUFFER_SIZE];
  long nulls = 0;
  for (auto _ : state) {
    unsigned long out_length = 0;
    unsigned char is_null = 0, error = 0;
    char *bytes =
        gen_dictionary(&call, &args, result, &out_length, &is_null, &error);
    benchmark::DoNotOptimize(bytes);
    nulls += is_null | error;
  }
  gen_dictionary_deinit(&call);
  if (nulls != 0) state.SkipWithError("a row gave NULL");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    churn_stop = true;
    churner.join();
    state.counters["churn_cycles"] =
        static_cast<double>(churn_cycles.exchange(0));
  }
}
BENCHMARK(BM_gen_dictionary_row)->DenseThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
