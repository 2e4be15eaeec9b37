// Where the rows of a SELECT come from: nothing (one empty row),
// SEQUENCE(n), or a CSV file with a header row. Rows stream: a source holds
// one row at a time.
#ifndef QUARN_HOST_ROW_SOURCE_H
#define QUARN_HOST_ROW_SOURCE_H

#include <memory>
#include <string>
#include <vector>

#include "host.h"

namespace quarn {

class Row_source {
 public:
  virtual ~Row_source() = default;
  const std::vector<std::string> &columns() const { return columns_; }
  // True for a column whose values are all integers (the cells then hold
  // decimal text that fits a signed 64-bit integer).
  bool is_integer(std::size_t column) const { return integer_[column]; }
  // The next row into `row`; false at the end or on an error (then `error`
  // is set).
  virtual bool next(std::vector<Cell> &row, std::string &error) = 0;

 protected:
  std::vector<std::string> columns_;
  std::vector<bool> integer_;
};

// One row without columns.
std::unique_ptr<Row_source> single_row_source();
// One integer column `n`, 1 to count.
std::unique_ptr<Row_source> sequence_source(long long count);
// A CSV file: header row of names; comma-separated cells, "quoted" cells
// with "" for a quote (they may span lines); an unquoted \N is NULL. A
// column is an integer column when it has a value and every value is an
// integer. Null with `error` when the file cannot be read, is not a regular
// file (a FIFO, a device or a folder is refused without waiting or reading
// from it) or is malformed. The file is opened once: read through to type
// the columns, then streamed from its start through the same descriptor.
std::unique_ptr<Row_source> csv_source(const std::string &path,
                                       std::string &error);

}  // namespace quarn

#endif
