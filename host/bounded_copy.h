// The one way the host writes text into a fixed-width field.
#ifndef QUARN_HOST_BOUNDED_COPY_H
#define QUARN_HOST_BOUNDED_COPY_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace quarn {

// Copies at most N-1 bytes of `text` into `field` and terminates it.
template <std::size_t N>
void bounded_copy(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The text of a field that a plug-in wrote: up to its first zero byte, never
// past the field's end.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
  const void *end = std::memchr(field, '\0', N);
  return {field,
          end ? static_cast<std::size_t>(static_cast<const char *>(end) - field)
              : N};
}

}  // namespace quarn

#endif
