/* Builds the host's argument record for tests. At initialisation the host
 * gives a constant argument its value and any other argument (a column) a
 * null value pointer; in a row every argument carries the row's value. */
#ifndef VEILIX_TESTS_ARG_RECORD_H
#define VEILIX_TESTS_ARG_RECORD_H

#include <string>
#include <vector>

#include "host/udf.h"

namespace veilix_test {

struct Arg {
  quarn_arg_type type;
  bool has_value;
  std::string text;
  long long number;
};
inline Arg S(std::string text) {
  return {QUARN_STRING_RESULT, true, std::move(text), 0};
}
inline Arg I(long long v) { return {QUARN_INT_RESULT, true, {}, v}; }
inline Arg NULL_S() { return {QUARN_STRING_RESULT, false, {}, 0}; }
inline Arg NULL_I() { return {QUARN_INT_RESULT, false, {}, 0}; }
inline Arg R(double) { return {QUARN_REAL_RESULT, false, {}, 0}; }

class Arg_record {
 public:
  /* `as_columns`: every value pointer null, as the host gives column
   * arguments at initialisation. `charset`: argument 1's character set as
   * the fake metadata service reads it. */
  explicit Arg_record(std::vector<Arg> args, bool as_columns = false,
                      const char *charset = nullptr)
      : args_(std::move(args)) {
    for (Arg &a : args_) {
      types_.push_back(a.type);
      values_.push_back(as_columns || !a.has_value ? nullptr
                        : a.type == QUARN_INT_RESULT
                            ? reinterpret_cast<char *>(&a.number)
                            : a.text.data());
      lengths_.push_back(as_columns ? 0 : a.text.size());
      maybe_null_.push_back(1);
    }
    record_ = {static_cast<unsigned>(args_.size()),
               types_.data(),
               values_.data(),
               lengths_.data(),
               maybe_null_.data(),
               const_cast<char *>(charset)};
  }
  Arg_record(const Arg_record &) = delete;
  Arg_record &operator=(const Arg_record &) = delete;

  udf_args *get() { return &record_; }

 private:
  std::vector<Arg> args_;
  std::vector<quarn_arg_type> types_;
  std::vector<char *> values_;
  std::vector<unsigned long> lengths_;
  std::vector<char> maybe_null_;
  udf_args record_;
};

}  // namespace veilix_test

#endif
