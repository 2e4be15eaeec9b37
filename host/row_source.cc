#include "row_source.h"

#include <cerrno>
#include <cstdlib>

namespace quarn {
namespace {

class Single_row : public Row_source {
 public:
  bool next(std::vector<Cell> &row, std::string &) override {
    if (done_) return false;
    done_ = true;
    row.clear();
    return true;
  }

 private:
  bool done_ = false;
};

class Sequence : public Row_source {
 public:
  explicit Sequence(long long count) : count_(count) {
    columns_ = {"n"};
    integer_ = {true};
  }
  bool next(std::vector<Cell> &row, std::string &) override {
    if (at_ >= count_) return false;
    ++at_;
    row.assign(1, std::to_string(at_));
    return true;
  }

 private:
  long long count_, at_ = 0;
};

bool is_integer_text(const std::string &s) {
  if (s.empty() || s.size() > 20) return false;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  char *end = nullptr;
  std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// Reads one CSV record; false at end of file or on a malformed record.
class Csv_reader {
 public:
  explicit Csv_reader(const std::string &path) : in_(path, std::ios::binary) {}
  bool good() const { return static_cast<bool>(in_); }
  long line() const { return line_; }

  // cells: the record; false at end (error empty) or on an error.
  bool record(std::vector<Cell> &cells, std::string &error) {
    cells.clear();
    int c = in_.get();
    // Blank lines carry no record.
    while (c == '\n' || (c == '\r' && in_.peek() == '\n')) {
      if (c == '\n') ++line_;
      c = in_.get();
    }
    if (c == EOF) return false;
    ++line_;
    std::string cell;
    bool quoted = false, was_quoted = false;
    while (true) {
      if (quoted) {
        if (c == EOF) {
          error = "unterminated quoted cell starting on line " + std::to_string(line_);
          return false;
        }
        if (c == '"') {
          if (in_.peek() == '"') {
            in_.get();
            cell += '"';
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++extra_lines_;
          cell += static_cast<char>(c);
        }
        c = in_.get();
        continue;
      }
      if (c == '"' && cell.empty() && !was_quoted) {
        quoted = was_quoted = true;
        c = in_.get();
        continue;
      }
      if (c == ',' || c == '\n' || c == EOF) {
        if (!was_quoted && !cell.empty() && cell.back() == '\r' && c != ',') cell.pop_back();
        if (!was_quoted && cell == "\\N") cells.emplace_back(std::nullopt);
        else cells.emplace_back(std::move(cell));
        cell.clear();
        was_quoted = false;
        if (c != ',') break;
        c = in_.get();
        continue;
      }
      if (was_quoted) {
        if (c == '\r' && (in_.peek() == '\n' || in_.peek() == EOF)) {
          c = in_.get();
          continue;
        }
        error = "text after a closing quote on line " + std::to_string(line_);
        return false;
      }
      cell += static_cast<char>(c);
      c = in_.get();
    }
    line_ += extra_lines_;
    extra_lines_ = 0;
    return true;
  }

 private:
  std::ifstream in_;
  long line_ = 0, extra_lines_ = 0;
};

class Csv_file : public Row_source {
 public:
  Csv_file(const std::string &path, std::vector<std::string> columns, std::vector<bool> integer)
      : path_(path), reader_(path) {
    columns_ = std::move(columns);
    integer_ = std::move(integer);
    std::vector<Cell> header;
    std::string ignored;
    reader_.record(header, ignored);
  }

  bool next(std::vector<Cell> &row, std::string &error) override {
    if (!reader_.record(row, error)) {
      if (!error.empty()) error = "CSV file '" + path_ + "': " + error;
      return false;
    }
    if (row.size() != columns_.size()) {
      error = "CSV file '" + path_ + "' line " + std::to_string(reader_.line()) +
              ": the file changed while it was read";
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  Csv_reader reader_;
};

}  // namespace

std::unique_ptr<Row_source> single_row_source() { return std::make_unique<Single_row>(); }

std::unique_ptr<Row_source> sequence_source(long long count) {
  return std::make_unique<Sequence>(count);
}

std::unique_ptr<Row_source> csv_source(const std::string &path, std::string &error) {
  Csv_reader reader(path);
  if (!reader.good()) {
    error = "Can't read CSV file '" + path + "'";
    return nullptr;
  }
  std::vector<Cell> header;
  if (!reader.record(header, error)) {
    error = "CSV file '" + path + "': " + (error.empty() ? "no header row" : error);
    return nullptr;
  }
  std::vector<std::string> columns;
  for (const Cell &c : header) {
    if (!c || c->empty()) {
      error = "CSV file '" + path + "': the header has an empty or NULL column name";
      return nullptr;
    }
    columns.push_back(*c);
  }
  // First pass: check the shape of every record and type the columns.
  std::vector<bool> has_value(columns.size(), false), integer(columns.size(), true);
  std::vector<Cell> row;
  while (reader.record(row, error)) {
    if (row.size() != columns.size()) {
      error = "CSV file '" + path + "' line " + std::to_string(reader.line()) + ": " +
              std::to_string(row.size()) + " cells, the header has " + std::to_string(columns.size());
      return nullptr;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!row[i]) continue;
      has_value[i] = true;
      if (integer[i] && !is_integer_text(*row[i])) integer[i] = false;
    }
  }
  if (!error.empty()) {
    error = "CSV file '" + path + "': " + error;
    return nullptr;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) integer[i] = integer[i] && has_value[i];
  return std::make_unique<Csv_file>(path, std::move(columns), std::move(integer));
}

}  // namespace quarn
