// Dictionary benchmark. Run: build/bin/veilix_dictionary_bench
// (no host: the lock is not instrumented, see host_symbols.cc)
//  - BM_load_large/1: a generated file of 200 MB and 12.5 million distinct
//    lines, loaded and dropped twice, beside `LC_ALL=C sort -u` of the same
//    file on one thread and on all; the process's resident size (VmRSS) and
//    its peak (VmHWM, reset before each step through /proc/self/clear_refs)
//    are read from /proc/self/status before the load, after it and after
//    the drop. Targets: a peak of at most 2 x the file above the resident
//    size before the load, at most 1.5 x the file resident while loaded,
//    back within 5 % of the size before the load after the drop, and a load
//    no slower than the single-threaded sort. BM_load_large/2: the same
//    with every term on two lines, which the load moves together in place.
//  - BM_sort_u_baseline and BM_load_million: the same generated file of one
//    million distinct lines, read by `LC_ALL=C sort -u` (output discarded)
//    and by load_dictionary.
//  - BM_contains and BM_draw on that dictionary.
//  - BM_gen_dictionary_row on 1 to 8 threads, each thread one call of the
//    exported row function, while a background thread loads and drops other
//    dictionaries; rows per second should reach 0.75 x T of one thread.
//  - BM_gen_blocklist_row: the exported row function on one thread, the
//    term listed on every other row.
// The row benchmarks count operator new calls per row (allocs_per_row,
// this thread's only): the target is none.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "engine/dictionary/registry.h"
#include "host/udf.h"

extern "C" {
char *gen_dictionary(udf_init *, udf_args *, char *, unsigned long *,
                     unsigned char *, unsigned char *);
void gen_dictionary_deinit(udf_init *);
char *gen_blocklist(udf_init *, udf_args *, char *, unsigned long *,
                    unsigned char *, unsigned char *);
void gen_blocklist_deinit(udf_init *);
}

namespace {

using quarn::Rwlock_guard;
using veilix::dictionary_registry;

constexpr int k_million = 1000000;

void drop(const std::string &name) {
  decltype(dictionary_registry.dictionaries)::node_type node;
  quarn::Rwlock_guard guard(dictionary_registry.lock,
                            quarn::Rwlock_guard::WRITE);
  node = dictionary_registry.dictionaries.extract(name);
}

// A new folder under $TMPDIR (or /tmp).
std::string make_temp_dir(const char *what) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
      what + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

double seconds_of(const std::string &command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 if absent.
double status_bytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  for (int i = 0; i < 200 && std::getline(status, line); ++i)
    if (line.rfind(key, 0) == 0)
      return std::stod(line.substr(key.size())) * 1024;
  return 0;
}

// Makes VmHWM the present VmRSS; false where the kernel does not offer it.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

void BM_load_large(benchmark::State &state) {
  constexpr uint64_t lines = 12500000;
  const uint64_t copies = static_cast<uint64_t>(state.range(0));
  const std::string dir = make_temp_dir("veilix-dict-large");
  const std::string path = dir + "/large.txt";
  {
    // Distinct by construction: a bijective scramble of the index (the
    // factor is prime to 12.5 million), "name-" and eight digits, and a
    // tail of 0 to 4 letters: 16 bytes a line on average. With `copies`
    // above 1, the scramble is taken modulo 12.5 million / copies, so that
    // every term is on that many lines.
    std::ofstream out(path, std::ios::binary);
    std::string line;
    char digits[16];
    for (uint64_t i = 0; i < lines; ++i) {
      const uint64_t k = i * 2654435761u % lines % (lines / copies);
      std::snprintf(digits, sizeof digits, "%08llu",
                    static_cast<unsigned long long>(k));
      line = "name-";
      line += digits;
      line.append(k % 5, static_cast<char>('a' + k % 26));
      line += '\n';
      out << line;
    }
  }
  const double file = static_cast<double>(std::filesystem::file_size(path));
  const double sort_1 =
      seconds_of("LC_ALL=C sort -u --parallel=1 '" + path + "' > /dev/null");
  const double sort_all =
      seconds_of("LC_ALL=C sort -u '" + path + "' > /dev/null");
  bool peak_known = true;
  for (auto _ : state) {
    for (int round = 1; round <= 2; ++round) {
      const double before = status_bytes("VmRSS");
      peak_known = reset_peak() && peak_known;
      const auto start = std::chrono::steady_clock::now();
      if (dictionary_registry.load_dictionary(path, "large"))
        state.SkipWithError("load failed");
      const double load = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      const double peak = status_bytes("VmHWM");
      const double loaded = status_bytes("VmRSS");
      drop("large");
      const double after = status_bytes("VmRSS");
      const std::string r = "r" + std::to_string(round) + "_";
      state.counters[r + "load_s"] = load;
      state.counters[r + "load_per_sort1"] = load / sort_1;
      state.counters[r + "peak_per_file"] = (peak - before) / file;
      state.counters[r + "loaded_per_file"] = (loaded - before) / file;
      state.counters[r + "after_minus_before_mb"] = (after - before) / 1e6;
      state.counters[r + "before_mb"] = before / 1e6;
    }
  }
  state.counters["file_mb"] = file / 1e6;
  state.counters["sort_u_1thread_s"] = sort_1;
  state.counters["sort_u_all_s"] = sort_all;
  if (!peak_known) state.counters["peak_unknown"] = 1;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_load_large)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

struct Fixture {
  std::string dir;
  std::string million;  // one million distinct lines, shuffled
  std::string small;    // a thousand lines, for the background loads
  std::vector<std::string> probes;  // half present, half absent

  Fixture() {
    dir = make_temp_dir("veilix-dict-bench");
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
  quarn::Rwlock_guard guard(dictionary_registry.lock,
                            quarn::Rwlock_guard::READ);
  return *dictionary_registry.dictionaries.at("million");
}

void BM_contains(benchmark::State &state) {
  const auto &dictionary = million_dictionary();
  const auto &probes = fixture().probes;
  size_t i = 0;
  for (auto _ : state) {
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::READ);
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
    quarn::Rwlock_guard guard(dictionary_registry.lock,
                              quarn::Rwlock_guard::READ);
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
  unsigned long first_length = 0;
  unsigned char first_null = 0, first_error = 0;
  // The first row makes the call's state, which later rows reuse.
  gen_dictionary(&call, &args, result, &first_length, &first_null,
                 &first_error);
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    unsigned long out_length = 0;
    unsigned char is_null = 0, error = 0;
    char *bytes =
        gen_dictionary(&call, &args, result, &out_length, &is_null, &error);
    benchmark::DoNotOptimize(bytes);
    nulls += is_null | error;
  }
  allocation_count::per_row(state, before);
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

// gen_blocklist(term, "million-block", "million"), the term a listed one
// (replaced by a draw) on even rows and an unlisted one (passed through)
// on odd rows.
void BM_gen_blocklist_row(benchmark::State &state) {
  million_dictionary();
  static const bool blocklist_loaded =
      !dictionary_registry.load_dictionary(fixture().small, "million-block");
  if (!blocklist_loaded) std::abort();
  std::string listed = "term 7", unlisted = "customer who stays",
              blocklist = "million-block", replacement = "million";
  enum quarn_arg_type types[3] = {QUARN_STRING_RESULT, QUARN_STRING_RESULT,
                                  QUARN_STRING_RESULT};
  char *values[2][3] = {
      {listed.data(), blocklist.data(), replacement.data()},
      {unlisted.data(), blocklist.data(), replacement.data()}};
  unsigned long lengths[2][3] = {
      {listed.size(), blocklist.size(), replacement.size()},
      {unlisted.size(), blocklist.size(), replacement.size()}};
  udf_args args[2] = {{3, types, values[0], lengths[0], nullptr, nullptr},
                      {3, types, values[1], lengths[1], nullptr, nullptr}};
  udf_init call{true, 0, nullptr, false, nullptr};
  char result[QUARN_UDF_RESULT_BUFFER_SIZE];
  long nulls = 0;
  size_t row = 0;
  for (udf_args &a : args) {  // the first rows make what later rows reuse
    unsigned long length = 0;
    unsigned char is_null = 0, error = 0;
    gen_blocklist(&call, &a, result, &length, &is_null, &error);
  }
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    unsigned long out_length = 0;
    unsigned char is_null = 0, error = 0;
    char *bytes = gen_blocklist(&call, &args[row++ % 2], result, &out_length,
                                &is_null, &error);
    benchmark::DoNotOptimize(bytes);
    nulls += is_null | error;
  }
  allocation_count::per_row(state, before);
  gen_blocklist_deinit(&call);
  if (nulls != 0) state.SkipWithError("a row gave NULL");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_gen_blocklist_row);

}  // namespace

BENCHMARK_MAIN();
