/* copy_text: the one way dirgate writes text into a fixed-width field.
 *
 * Copies at most N-1 bytes of `src` into `dst` and always terminates it; a
 * null `src` gives the empty text. A longer text does not fit: it fails
 * (SETTINGS), with `dst` holding the text cut at N-1 bytes, which the
 * caller must not use as the name it was given (a cut name is another
 * name). copy_field copies a field into one of the same width, which
 * always fits.
 */
#ifndef DIRGATE_FIXED_TEXT_H
#define DIRGATE_FIXED_TEXT_H

#include <cstddef>
#include <cstring>

#include "status.h"

namespace dirgate {

template <std::size_t N>
inline Status copy_text(char (&dst)[N], const char *src) {
  static_assert(N > 0, "a field holds at least its terminator");
  if (src == nullptr) {
    dst[0] = '\0';
    return Status::success();
  }
  std::size_t length = 0;
  while (length < N - 1 && src[length] != '\0') ++length;
  std::memmove(dst, src, length);
  dst[length] = '\0';
  return src[length] == '\0' ? Status::success()
                             : Status::failure(Failed_step::SETTINGS);
}

template <std::size_t N>
inline void copy_field(char (&dst)[N], const char (&src)[N]) {
  (void)copy_text(dst, src);  // as wide as dst: always whole
}

}  // namespace dirgate

#endif
