/* Fuzzes the group-to-account mapping reader.
 *
 * Input: the mapping list, then the names of the groups found, each field
 * ended by a zero byte (the list comes from a text field and never holds a
 * zero byte itself).
 *
 * Besides crashes and sanitizer reports, it checks:
 *  - a failed mapping leaves the account empty;
 *  - an empty list never fails and picks the smallest group, or none;
 *  - a non-empty list against no groups fails;
 *  - reading the list entry by entry always moves forward and ends, and
 *    map_groups answers the account of the first entry whose group was
 *    found (or fails when none was);
 *  - an entry read with a non-empty group has a non-empty account.
 */
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "check.h"
#include "group_mapping.h"
#include "input_split.h"
#include "log_server.h"

using namespace dirgate;

// The logger the mapping reader writes to (dirgate_standalone.cc).
extern Logger_server g_logger;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t k_max_groups = 32;
  auto fields = split_fields(data, size, k_max_groups + 1);
  const std::string_view list = fields[0];
  std::set<std::string> groups;
  for (size_t i = 1; i < fields.size(); ++i)
    if (!fields[i].empty()) groups.emplace(fields[i]);

  std::string account = "stale";
  const bool failed = !map_groups(g_logger, list, groups, account).ok();

  if (failed) FUZZ_CHECK(account.empty());
  if (list.empty()) {
    FUZZ_CHECK(!failed);
    FUZZ_CHECK(account == (groups.empty() ? "" : *groups.begin()));
    return 0;
  }
  if (groups.empty()) FUZZ_CHECK(failed);

  // Walk the entries one by one. Each successful read must consume input,
  // otherwise matching a list whose entries are not found would never end.
  Mapping_reader reader(list);
  bool matched = false;
  std::string first_match;
  for (size_t step = 0; step <= list.size(); ++step) {
    const size_t before = reader.tell();
    std::string group, entry_account;
    if (!read_mapping_entry(g_logger, reader, group, entry_account).ok()) break;
    FUZZ_CHECK(reader.tell() > before || reader.at_end());
    FUZZ_CHECK(reader.tell() <= list.size());
    if (!group.empty()) FUZZ_CHECK(!entry_account.empty());
    if (groups.count(group) != 0) {
      matched = true;
      first_match = entry_account;
      break;
    }
    // At the end the next read fails; stop the walk here so that a read
    // that succeeds at the end without consuming cannot spin.
    if (reader.at_end() && reader.tell() == before) break;
  }
  FUZZ_CHECK(failed == !matched);
  if (matched) FUZZ_CHECK(account == first_match);

  // The reader keeps no state between calls: the same input, the same answer.
  std::string again;
  FUZZ_CHECK(!map_groups(g_logger, list, groups, again).ok() == failed &&
             again == account);
  return 0;
}
