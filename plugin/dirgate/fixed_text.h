/* copy_text: the one way dirgate writes text into a fixed-width field.
 *
 * Copies at most N-1 bytes of `src` into `dst` and always terminates it; a
 * null `src` gives the empty text. A longer text is cut at N-1 bytes (no
 * attempt is made to keep a multi-byte character whole). Returns true when
 * the text was cut.
 */
#ifndef DIRGATE_FIXED_TEXT_H
#define DIRGATE_FIXED_TEXT_H

#include <cstddef>
#include <cstring>

namespace dirgate {

template <std::size_t N>
inline bool copy_text(char (&dst)[N], const char *src) {
  static_assert(N > 0, "a field holds at least its terminator");
  if (src == nullptr) {
    dst[0] = '\0';
    return false;
  }
  std::size_t length = 0;
  while (length < N - 1 && src[length] != '\0') ++length;
  std::memmove(dst, src, length);
  dst[length] = '\0';
  return src[length] != '\0';
}

}  // namespace dirgate

#endif
