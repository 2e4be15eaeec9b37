/*
 * Divides the CPUs the calling thread may use between the directory and the rest, pins the calling
 * thread to a given set and prints a set for the report. The split scans upward, so both lists are
 * ascending, which lets the printer merge neighbours into ranges.
 */
#include "cpu_split.h"

#include <sched.h>

#include <cerrno>
#include <system_error>

namespace dirgate_bench {

bool split_cpus(int directory_cpus, Cpu_split &split) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  split = Cpu_split{};
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    // The lowest CPUs go first: with 2-5 allowed and directory_cpus 1, the directory gets 2 and
    // the rest 3-5.
    if (static_cast<int>(split.directory.size()) < directory_cpus)
      split.directory.push_back(cpu);
    else
      split.rest.push_back(cpu);
  }
  return !split.rest.empty() &&
         static_cast<int>(split.directory.size()) == directory_cpus;
}

bool pin_calling_thread(const std::vector<int> &cpus, std::string *error) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) == 0) return false;
  *error = "sched_setaffinity: " + std::generic_category().message(errno);
  return true;
}

std::string cpu_list(const std::vector<int> &cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    // For 0,1,2,5 the first run ends at index 2, which gives "0-2,5".
    std::size_t end = i;
    while (end + 1 < cpus.size() && cpus[end + 1] == cpus[end] + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (end > i) {
      text += '-';
      text += std::to_string(cpus[end]);
    }
    i = end + 1;
  }
  return text;
}

}  // namespace dirgate_bench
