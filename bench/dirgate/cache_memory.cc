/* dirgate_cache_memory: the memory the kept search answers take at their
 * bound (Search_cache::MAX_ENTRIES names), as the C library's allocator
 * counts it (mallinfo2: bytes in use), for answers shaped like those of a
 * directory's users: a login name of 8 bytes and no authentication string,
 * a DN of 41 bytes, the server's URL, and 2 or 10 group names.
 *
 * Usage: dirgate_cache_memory (no options). Prints one line per shape.
 */
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "search_cache.h"

using namespace dirgate;

namespace {

std::size_t bytes_in_use() { return mallinfo2().uordblks; }

void measure(int groups, int group_length) {
  std::size_t before = bytes_in_use();
  {
    Search_cache cache;
    auto expires = Search_cache::Clock::now() + std::chrono::hours(1);
    std::uint64_t generation = cache.generation();
    char name[16];
    for (std::size_t i = 0; i < Search_cache::MAX_ENTRIES; ++i) {
      std::snprintf(name, sizeof name, "user%04zu", i % 10000);
      std::string login = name + std::to_string(i / 10000);
      Kept_searches answer;
      answer.dn = "uid=" + login + ",ou=People,dc=quarn,dc=test";
      answer.server = "ldap://directory.quarn.test:389";
      answer.groups_found = true;
      for (int g = 0; g < groups; ++g)
        answer.groups.insert(std::string(group_length - 2, 'g') +
                             std::to_string(10 + g));
      cache.keep(Search_cache::key_of(login, ""), std::move(answer), expires,
                 generation);
    }
    std::size_t full = bytes_in_use();
    std::printf(
        "%zu entries, %d groups of %d bytes: %.1f MiB in use, %.0f bytes per "
        "entry\n",
        cache.size(), groups, group_length,
        static_cast<double>(full - before) / (1024 * 1024),
        static_cast<double>(full - before) / static_cast<double>(cache.size()));
  }
  std::printf("  after clearing: %zd bytes still in use\n",
              static_cast<std::ptrdiff_t>(bytes_in_use() - before));
}

}  // namespace

int main() {
  measure(2, 16);
  measure(10, 24);
  return 0;
}
