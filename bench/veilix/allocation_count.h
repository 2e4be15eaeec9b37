/* Heap allocations counted per thread, for the veilix benchmark programs'
 * allocs_per_row counters.
 *
 * allocation_count.cc, linked into each program, replaces the global
 * operator new and delete on top of malloc and free and counts every
 * operator new on the calling thread; veilix's own allocations resolve to
 * it. A program that also wants libcrypto's allocations counted installs
 * count_libcrypto_allocations before libcrypto allocates anything.
 */
#ifndef BENCH_VEILIX_ALLOCATION_COUNT_H
#define BENCH_VEILIX_ALLOCATION_COUNT_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace allocation_count {

/* Allocations made on the calling thread since it started. */
std::uint64_t made();
/* Routes libcrypto's allocations through the count; true when libcrypto
 * took the hooks. */
bool count_libcrypto_allocations();
/* Sets the benchmark's "allocs_per_row" counter: the allocations made on
 * this thread since `before`, per iteration. */
void per_row(benchmark::State &state, std::uint64_t before);

}  // namespace allocation_count

#endif
