/* Property checks of the fuzz targets.
 *
 * A failed check prints what was expected and where, then aborts, so that
 * libFuzzer records the input as a crash like any sanitizer report.
 */
#ifndef QUARN_FUZZ_CHECK_H
#define QUARN_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                          \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, \
                   __LINE__, #condition);                              \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

#endif
