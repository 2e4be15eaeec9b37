/* Per-row cost of the veilix functions through their ABI, next to plain
 * loops doing the same byte work, the shared catalogue generators on
 * several threads, and heap allocations per row.
 *
 * Each function benchmark initialises one call (as the host does for a
 * statement), runs its row function once per iteration and de-initialises
 * it. "allocs_per_row" counts operator new calls made during the rows (the
 * library's allocations resolve to this program's operator new). */
#include <benchmark/benchmark.h>
#include <dlfcn.h>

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
#include "fake_host.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/udf.h"

using namespace veilix_test;

namespace {

// main sets this handle once, before any benchmark thread starts, and the library is never closed,
// so the function pointers a Call keeps stay valid for the whole run.
void *library = nullptr;

// A missing export ends the program here, so callers cast and use the result without a null test.
void *symbol(const std::string &name) {
  void *p = dlsym(library, name.c_str());
  if (p == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name.c_str());
    std::abort();
  }
  return p;
}

/* One call site: init at construction, deinit at destruction. */
class Call {
 public:
  // All three entry points are found by name, NAME_init, NAME_deinit and NAME itself, so the
  // lookups are paid at construction and not per row. The init arguments are needed only inside
  // this constructor; rows bring their own record.
  Call(const std::string &name, const std::vector<Arg> &init_args)
      : init_(reinterpret_cast<udf_init_fn>(symbol(name + "_init"))),
        deinit_(reinterpret_cast<udf_deinit_fn>(symbol(name + "_deinit"))),
        row_(symbol(name)) {
    // The clearing has to come before the extension is set, since it would wipe the pointer.
    std::memset(&initid_, 0, sizeof initid_);
    // This points into the Call itself, so a copied or moved Call would still refer to the charset
    // of the first one, and both destructors would run deinit. Keep a Call where it was built.
    initid_.extension = &charset_;
    Arg_record args(init_args);
    char message[QUARN_UDF_MESSAGE_SIZE];
    // A true return means failure, with the reason in message.
    if (init_(&initid_, args.get(), message)) {
      std::fprintf(stderr, "%s_init: %s\n", name.c_str(), message);
      std::abort();
    }
  }
  ~Call() { deinit_(&initid_); }

  char *row(udf_args *args, unsigned long *length) {
    unsigned char is_null = 0, error = 0;
    // The pointer is kept untyped because string and integer functions have different signatures.
    // The caller must pick row() or int_row() to match the export; the cast checks nothing.
    return reinterpret_cast<udf_string_fn>(row_)(&initid_, args, result_,
                                                 length, &is_null, &error);
  }
  long long int_row(udf_args *args) {
    unsigned char is_null = 0, error = 0;
    return reinterpret_cast<udf_int_fn>(row_)(&initid_, args, &is_null, &error);
  }

 private:
  udf_init_fn init_;
  udf_deinit_fn deinit_;
  void *row_;
  udf_init initid_;
  std::string charset_;
  char result_[QUARN_UDF_RESULT_BUFFER_SIZE];
};

// The digits 0 to 9 repeat, so size 16 gives 0123456789012345.
std::string text_of(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i)
    text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

/* ---- the functions through the ABI ---- */

void string_function(benchmark::State &state, const char *name,
                     const std::vector<Arg> &args) {
  Call call(name, args);
  Arg_record record(args);
  unsigned long length = 0;
  call.row(record.get(), &length);  // first row builds what rows reuse
  // Taken after init and the first row, so their allocations stay out of the per-row figure.
  const uint64_t before = allocation_count::made();
  for (auto _ : state) {
    char *bytes = call.row(record.get(), &length);
    benchmark::DoNotOptimize(bytes);
    // With the result pointer escaped above, this makes the compiler treat the bytes as read, so
    // no row's writes can be dropped.
    benchmark::ClobberMemory();
  }
  allocation_count::per_row(state, before);
}

void text_function(benchmark::State &state, const char *name) {
  // The size is the Arg(16) or Arg(256) given at registration.
  const std::string text = text_of(static_cast<size_t>(state.range(0)));
  std::vector<Arg> args = {S(text)};
  if (std::strcmp(name, "mask_inner") == 0 ||
      std::strcmp(name, "mask_outer") == 0)
    args = {S(text), I(2), I(3)};
  string_function(state, name, args);
}

void gen_range(benchmark::State &state) {
  Call call("gen_range", {I(1), I(1000000)});
  // The bounds match baseline_range, which yields 1 + (0 to 999999); change them together with
  // n_range.
  Arg_record record({I(1), I(1000000)});
  call.int_row(record.get());
  const uint64_t before = allocation_count::made();
  for (auto _ : state) benchmark::DoNotOptimize(call.int_row(record.get()));
  allocation_count::per_row(state, before);
}

/* ---- baselines: the same byte work without the frame ---- */

/* Moduli as run-time values, as the engine has them: a constant divisor
 * would let the compiler replace the division by a multiplication that the
 * engine cannot use. */
struct Moduli {
  uint64_t n9 = 9, n10 = 10, n26 = 26, n70 = 70, n100 = 100, n10000 = 10000,
           n_range = 1000000;
  // Passing each field by reference makes its value unknown to the compiler. A modulus added above
  // must join this list too, or it stays a known constant.
  Moduli() {
    for (uint64_t *n : {&n9, &n10, &n26, &n70, &n100, &n10000, &n_range})
      benchmark::DoNotOptimize(*n);
  }
};

// The state must not be all zero, because zero words only ever produce zero. The fixed seeds make
// each run draw the same sequence, and every baseline owns its generator, so threads share no
// state.
struct Xorshift {
  uint64_t s0 = 0x9e3779b97f4a7c15ULL, s1 = 0xbf58476d1ce4e5b9ULL;
  uint64_t next() {
    uint64_t t = s0;
    const uint64_t u = s1;
    s0 = u;
    t ^= t << 23;
    s1 = t ^ u ^ (t >> 17) ^ (u >> 26);
    // The sum uses the new s1 and the old one saved in u, which is why s1 is read before it is
    // overwritten.
    return s1 + u;
  }
};

// With inner set the margins are kept and the middle is masked, otherwise the reverse. For 16
// bytes with margins 2 and 3 the middle is 11: inner gives 01, eleven X and 345; outer gives XX,
// 23456789012 and XXX.
void baseline_crop(benchmark::State &state, bool inner, size_t m1, size_t m2) {
  const std::string text = text_of(static_cast<size_t>(state.range(0)));
  std::vector<char> out(text.size());
  for (auto _ : state) {
    const char *in = text.data();
    const size_t length = text.size();
    // Hides where the pointer leads, so the copy cannot be worked out once and moved out of the
    // loop.
    benchmark::DoNotOptimize(in);
    // Unsigned, so m1 + m2 must not exceed the length or this wraps. The largest margins
    // registered are 6 and 4, which leave 6 of the 16 bytes.
    const size_t middle = length - m1 - m2;
    if (inner) {
      std::memcpy(out.data(), in, m1);
      std::memset(out.data() + m1, 'X', middle);
      std::memcpy(out.data() + m1 + middle, in + m1 + middle, m2);
    } else {
      std::memset(out.data(), 'X', m1);
      std::memcpy(out.data() + m1, in + m1, middle);
      std::memset(out.data() + m1 + middle, 'X', m2);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void baseline_ssn_mask(benchmark::State &state) {
  const std::string text = "123-45-6789";
  char out[11];
  for (auto _ : state) {
    const char *in = text.data();
    size_t length = text.size();
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(length);
    std::memcpy(out, "XXX-XX-", 7);
    // With the length hidden from the compiler, the minimum is computed at run time. It needs at
    // least 7 bytes of input; here 11 - 7 = 4 bytes are copied, giving XXX-XX-6789.
    std::memcpy(out + 7, in + 7, std::min<size_t>(4, length - 7));
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void baseline_range(benchmark::State &state) {
  Xorshift x;
  const Moduli m;
  for (auto _ : state)
    benchmark::DoNotOptimize(1 + static_cast<int64_t>(x.next() % m.n_range));
}

void baseline_email(benchmark::State &state) {
  Xorshift x;
  const Moduli m;
  // Five letters, a dot, seven letters and the 12 bytes of the domain part fill this exactly, with
  // no terminator.
  char out[25];
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i)
      out[i] = static_cast<char>('a' + x.next() % m.n26);
    out[5] = '.';
    for (int i = 6; i < 13; ++i)
      out[i] = static_cast<char>('a' + x.next() % m.n26);
    std::memcpy(out + 13, "@example.com", 12);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void baseline_pan(benchmark::State &state) {
  Xorshift x;
  const Moduli m;
  char out[16];
  for (auto _ : state) {
    out[0] = static_cast<char>('1' + x.next() % m.n9);
    for (int i = 1; i < 15; ++i)
      out[i] = static_cast<char>('0' + x.next() % m.n10);
    unsigned sum = 0;
    // The Luhn sum runs leftwards from the digit next to the check digit, and that one is doubled
    // first.
    bool doubled = true;
    for (int i = 14; i >= 0; --i, doubled = !doubled) {
      unsigned d = static_cast<unsigned>(out[i] - '0');
      // A doubled value above 9 counts as its digit sum: 7 becomes 14, then 5.
      if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
      sum += d;
    }
    // A sum of 67 gives 3. The outer remainder turns 10 into 0 when the sum is already a multiple
    // of ten.
    out[15] = static_cast<char>('0' + (10 - sum % 10) % 10);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// Fills from the right and writes exactly width digits without a terminator: 7 in width 2 becomes
// 07. Digits beyond the width are lost.
void put_digits(char *out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10)
    out[i] = static_cast<char>('0' + value % 10);
}

void baseline_ssn(benchmark::State &state) {
  Xorshift x;
  const Moduli m;
  char out[11];
  for (auto _ : state) {
    // The remainder is 0 to 99, so this group runs from 900 to 999 and always has three digits;
    // the other two groups rely on zero padding.
    put_digits(out, 900 + x.next() % m.n100, 3);
    out[3] = '-';
    put_digits(out + 4, x.next() % m.n70, 2);
    out[6] = '-';
    put_digits(out + 7, x.next() % m.n10000, 4);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void baseline_phone(benchmark::State &state) {
  Xorshift x;
  const Moduli m;
  // The prefix takes 6 bytes, then three digits, a dash and four digits make 14.
  char out[14];
  for (auto _ : state) {
    std::memcpy(out, "1-555-", 6);
    for (int i = 6; i < 9; ++i)
      out[i] = static_cast<char>('0' + x.next() % m.n10);
    out[9] = '-';
    for (int i = 10; i < 14; ++i)
      out[i] = static_cast<char>('0' + x.next() % m.n10);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

/* ---- shared catalogue generators on several threads ---- */

void shared_generator(benchmark::State &state, const char *name) {
  // Of the names registered for this function, only mask_ssn takes an argument; the generators are
  // called with an empty list.
  const bool mask = std::strcmp(name, "mask_ssn") == 0;
  std::vector<Arg> args;
  if (mask) args = {S("123-45-6789")};
  Call call(name, args);  // one call per thread, as one statement each
  Arg_record record(args);
  unsigned long length = 0;
  for (auto _ : state) {
    char *bytes = call.row(record.get(), &length);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
  // RTLD_NOW binds the library's functions at load, so no row pays for lazy binding. RTLD_LOCAL
  // keeps its exports out of global lookup, so they are reached through symbol().
  library = dlopen(VEILIX_SO, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  *static_cast<registry_bootstrap_service **>(
      symbol("plugin_registry_service")) = fake_host::bootstrap();
  // This symbol is the declaration storage itself, so its address is used directly, whereas
  // plugin_registry_service is a pointer variable that is written through. That variable is filled
  // before init runs.
  st_plugin *declaration =
      static_cast<st_plugin *>(symbol(QUARN_SYM_DECLARATIONS));
  if (declaration->init(nullptr) != 0) return 1;

  for (const char *name :
       {"mask_inner", "mask_outer", "mask_pan", "mask_pan_relaxed"}) {
    // The two card functions keep their margins like mask_inner, so only mask_outer takes the
    // other branch of baseline_crop.
    const bool inner = std::strcmp(name, "mask_outer") != 0;
    const size_t m1 = std::strcmp(name, "mask_pan") == 0           ? 0
                      : std::strcmp(name, "mask_pan_relaxed") == 0 ? 6
                                                                   : 2;
    // Comparing 8 characters matches both mask_pan and mask_pan_relaxed, which keep the last 4.
    // The others use 2 and 3, the same margins text_function passes.
    const size_t m2 = std::strncmp(name, "mask_pan", 8) == 0 ? 4 : 3;
    benchmark::RegisterBenchmark(
        (std::string("baseline/") + name).c_str(),
        [=](benchmark::State &s) { baseline_crop(s, inner, m1, m2); })
        ->Arg(16)
        ->Arg(256);
    benchmark::RegisterBenchmark(
        name, [=](benchmark::State &s) { text_function(s, name); })
        ->Arg(16)
        ->Arg(256);
  }
  benchmark::RegisterBenchmark("baseline/mask_ssn", baseline_ssn_mask);
  benchmark::RegisterBenchmark("mask_ssn", [](benchmark::State &s) {
    string_function(s, "mask_ssn", {S("123-45-6789")});
  });
  benchmark::RegisterBenchmark("baseline/gen_range", baseline_range);
  benchmark::RegisterBenchmark("gen_range", gen_range);
  benchmark::RegisterBenchmark("baseline/gen_rnd_email", baseline_email);
  benchmark::RegisterBenchmark("gen_rnd_email", [](benchmark::State &s) {
    string_function(s, "gen_rnd_email", {});
  });
  benchmark::RegisterBenchmark("baseline/gen_rnd_pan", baseline_pan);
  benchmark::RegisterBenchmark("gen_rnd_pan", [](benchmark::State &s) {
    string_function(s, "gen_rnd_pan", {});
  });
  benchmark::RegisterBenchmark("baseline/gen_rnd_ssn", baseline_ssn);
  benchmark::RegisterBenchmark("gen_rnd_ssn", [](benchmark::State &s) {
    string_function(s, "gen_rnd_ssn", {});
  });
  benchmark::RegisterBenchmark("baseline/gen_rnd_us_phone", baseline_phone);
  benchmark::RegisterBenchmark("gen_rnd_us_phone", [](benchmark::State &s) {
    string_function(s, "gen_rnd_us_phone", {});
  });

  // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps the
  // single-thread run.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Shared {
    const char *name;
    void (*baseline)(benchmark::State &);
  };
  for (const Shared shared : {Shared{"gen_rnd_email", baseline_email},
                              Shared{"gen_rnd_ssn", baseline_ssn},
                              Shared{"gen_rnd_us_phone", baseline_phone},
                              Shared{"mask_ssn", baseline_ssn_mask}}) {
    // The lambdas run long after this loop has ended, so they capture by value; the name points to
    // a string literal and stays valid.
    const char *name = shared.name;
    auto *b = benchmark::RegisterBenchmark(
        (std::string("shared/") + name).c_str(),
        [=](benchmark::State &s) { shared_generator(s, name); });
    // The same function's baseline on as many threads, which share nothing
    // at all: how far the machine itself scales that byte work.
    auto *plain = benchmark::RegisterBenchmark(
        (std::string("shared-baseline/") + name).c_str(),
        [=](benchmark::State &s) {
          shared.baseline(s);
          // The baseline sets no item count of its own, so it is added here to report a rate
          // comparable with shared_generator.
          s.SetItemsProcessed(s.iterations());
        });
    // Thread counts above the core count are left out: 6 cores give runs on 1, 2 and 4.
    for (int threads : {1, 2, 4, 8})
      if (static_cast<unsigned>(threads) <= cores) {
        b->Threads(threads);
        plain->Threads(threads);
      }
    // Rates are taken over wall-clock time, which is what shows scaling across threads.
    b->UseRealTime();
    plain->UseRealTime();
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each Call lives inside its benchmark function, so every deinit of a call has run before the
  // plugin's own.
  declaration->deinit(nullptr);
  return 0;
}
