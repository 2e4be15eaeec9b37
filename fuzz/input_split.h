/* Splitting a fuzz input into fields.
 *
 * Inputs are plain bytes with fields separated by a zero byte, so seeds can
 * be written with printf and read in a hex dump. The last field runs to the
 * end of the input; a missing field is empty.
 */
#ifndef QUARN_FUZZ_INPUT_SPLIT_H
#define QUARN_FUZZ_INPUT_SPLIT_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<std::string_view> split_fields(const uint8_t *data,
                                                  size_t size,
                                                  size_t max_fields) {
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < max_fields) {
    size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) break;
    fields.push_back(rest.substr(0, zero));
    rest.remove_prefix(zero + 1);
  }
  fields.push_back(rest);
  fields.resize(max_fields);
  return fields;
}

#endif
