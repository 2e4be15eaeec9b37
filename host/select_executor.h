// Runs one SELECT: resolves columns and functions, initialises every call
// site once, evaluates the rows one by one as the source yields them, and
// de-initialises every call that was initialised, also after a failure.
#ifndef QUARN_HOST_SELECT_EXECUTOR_H
#define QUARN_HOST_SELECT_EXECUTOR_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "loadable_function.h"
#include "statement.h"

namespace quarn {

// Longest string result a call may declare or return unless its init sets
// another maximum.
constexpr unsigned long DEFAULT_STRING_MAX_LENGTH = 16UL << 20;
// Value of the host's result buffer bytes before each row, so a function
// that returns the buffer without writing it is seen.
constexpr unsigned char RESULT_CANARY = 0xA5;

struct Select_output {
  std::function<void(const std::vector<std::string> &columns)> columns;
  std::function<void(const std::vector<Cell> &row)> row;
};

// `functions` is keyed by lower-case name. Returns false with `error` when
// the statement fails (the rows already delivered stay delivered).
bool run_select(const Select_statement &select,
                const std::map<std::string, Loadable_function> &functions,
                const Select_output &output, std::string &error);

}  // namespace quarn

#endif
