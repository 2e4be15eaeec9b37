/* Cpu_split: the CPUs this process may run on, split in two, so that the
 * directory and the benchmark's own threads do not take each other's
 * cores. Affinity is per thread and inherited by the threads and processes
 * it starts: pin the calling thread to `directory` before starting slapd,
 * then to `rest` before starting the load threads.
 */
#ifndef BENCH_DIRGATE_CPU_SPLIT_H
#define BENCH_DIRGATE_CPU_SPLIT_H

#include <string>
#include <vector>

namespace dirgate_bench {

struct Cpu_split {
  std::vector<int> directory, rest;
};

/* The first `directory_cpus` allowed CPUs and the others. False when the
 * process may not use more than `directory_cpus` CPUs. */
bool split_cpus(int directory_cpus, Cpu_split &split);

/* True with `error` set when the affinity cannot be set. */
bool pin_calling_thread(const std::vector<int> &cpus, std::string *error);

/* "0-3" or "4,6,9" style, for the report. */
std::string cpu_list(const std::vector<int> &cpus);

}  // namespace dirgate_bench

#endif
