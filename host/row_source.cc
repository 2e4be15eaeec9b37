#include "row_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "text.h"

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

// Reads CSV records from one open regular file; false at end of file or on
// a malformed record.
class Csv_reader {
 public:
  Csv_reader() = default;
  ~Csv_reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Csv_reader(const Csv_reader &) = delete;
  Csv_reader &operator=(const Csv_reader &) = delete;

  // Opens `path` when it names a regular file; false with `error` set
  // otherwise. The open does not block, so that a FIFO without a writer
  // cannot hold the statement, and the type is checked on the opened
  // descriptor, so that the path cannot be swapped between check and open.
  // A FIFO, a device such as /dev/zero or a folder is refused: reading one
  // may wait forever or never end.
  bool open(const std::string &path, std::string &error) {
    if (path.find('\0') != std::string::npos) {
      // The system would stop the path at the zero byte and open another file.
      error = "Can't read CSV file: its path holds a zero byte";
      return false;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    int flags = -1;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      error = "Can't read CSV file '" + path + "': " + error_text(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "Can't read CSV file '" + path + "': not a regular file";
      return false;
    }
    if ((flags = ::fcntl(fd_, F_GETFL)) < 0 ||
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = "Can't read CSV file '" + path + "': " + error_text(errno);
      return false;
    }
    return true;
  }

  // Back to the first byte, to read the file again.
  bool rewind(std::string &error) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      error = std::string("can't read it again: ") + error_text(errno);
      return false;
    }
    at_ = end_ = 0;
    line_ = extra_lines_ = 0;
    read_errno_ = 0;
    return true;
  }

  long line() const { return line_; }

  // cells: the record; false at end (error empty) or on an error. A failed
  // read is an error, never the end of the file.
  bool record(std::vector<Cell> &cells, std::string &error) {
    bool got = parse(cells, error);
    if (read_errno_ != 0) {
      error = "read failed after line " + std::to_string(line_) + ": " +
              error_text(read_errno_);
      return false;
    }
    return got;
  }

 private:
  int get() {
    if (at_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  int peek() {
    if (at_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  bool fill() {
    if (read_errno_ != 0) return false;
    ssize_t n;
    do n = ::read(fd_, buffer_, sizeof buffer_);
    while (n < 0 && errno == EINTR);
    if (n < 0) read_errno_ = errno;
    if (n <= 0) return false;
    at_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }

  bool parse(std::vector<Cell> &cells, std::string &error) {
    cells.clear();
    int c = get();
    // Blank lines carry no record.
    while (c == '\n' || (c == '\r' && peek() == '\n')) {
      if (c == '\n') ++line_;
      c = get();
    }
    if (c == EOF) return false;
    ++line_;
    std::string cell;
    bool quoted = false, was_quoted = false;
    while (true) {
      if (quoted) {
        if (c == EOF) {
          error = "unterminated quoted cell starting on line " +
                  std::to_string(line_);
          return false;
        }
        if (c == '"') {
          if (peek() == '"') {
            get();
            cell += '"';
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++extra_lines_;
          cell += static_cast<char>(c);
        }
        c = get();
        continue;
      }
      if (c == '"' && cell.empty() && !was_quoted) {
        quoted = was_quoted = true;
        c = get();
        continue;
      }
      if (c == ',' || c == '\n' || c == EOF) {
        if (!was_quoted && !cell.empty() && cell.back() == '\r' && c != ',')
          cell.pop_back();
        if (!was_quoted && cell == "\\N")
          cells.emplace_back(std::nullopt);
        else
          cells.emplace_back(std::move(cell));
        cell.clear();
        was_quoted = false;
        if (c != ',') break;
        c = get();
        continue;
      }
      if (was_quoted) {
        if (c == '\r' && (peek() == '\n' || peek() == EOF)) {
          c = get();
          continue;
        }
        error = "text after a closing quote on line " + std::to_string(line_);
        return false;
      }
      cell += static_cast<char>(c);
      c = get();
    }
    line_ += extra_lines_;
    extra_lines_ = 0;
    return true;
  }

  int fd_ = -1;
  char buffer_[1 << 16];
  std::size_t at_ = 0, end_ = 0;
  int read_errno_ = 0;
  long line_ = 0, extra_lines_ = 0;
};

class Csv_file : public Row_source {
 public:
  // `reader` stands right after the header row.
  Csv_file(const std::string &path, std::unique_ptr<Csv_reader> reader,
           std::vector<std::string> columns, std::vector<bool> integer)
      : path_(path), reader_(std::move(reader)) {
    columns_ = std::move(columns);
    integer_ = std::move(integer);
  }

  bool next(std::vector<Cell> &row, std::string &error) override {
    if (!reader_->record(row, error)) {
      if (!error.empty()) error = "CSV file '" + path_ + "': " + error;
      return false;
    }
    if (row.size() != columns_.size()) {
      error = "CSV file '" + path_ + "' line " +
              std::to_string(reader_->line()) +
              ": the file changed while it was read";
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  std::unique_ptr<Csv_reader> reader_;
};

}  // namespace

std::unique_ptr<Row_source> single_row_source() {
  return std::make_unique<Single_row>();
}

std::unique_ptr<Row_source> sequence_source(long long count) {
  return std::make_unique<Sequence>(count);
}

std::unique_ptr<Row_source> csv_source(const std::string &path,
                                       std::string &error) {
  // One descriptor serves both passes: the typing pass and the rows read
  // the same file, and the file is opened (and checked) once.
  auto reader = std::make_unique<Csv_reader>();
  if (!reader->open(path, error)) return nullptr;
  std::vector<Cell> header;
  if (!reader->record(header, error)) {
    error =
        "CSV file '" + path + "': " + (error.empty() ? "no header row" : error);
    return nullptr;
  }
  std::vector<std::string> columns;
  for (const Cell &c : header) {
    if (!c || c->empty()) {
      error = "CSV file '" + path +
              "': the header has an empty or NULL column name";
      return nullptr;
    }
    columns.push_back(*c);
  }
  // First pass: check the shape of every record and type the columns.
  std::vector<bool> has_value(columns.size(), false),
      integer(columns.size(), true);
  std::vector<Cell> row;
  while (reader->record(row, error)) {
    if (row.size() != columns.size()) {
      error = "CSV file '" + path + "' line " + std::to_string(reader->line()) +
              ": " + std::to_string(row.size()) + " cells, the header has " +
              std::to_string(columns.size());
      return nullptr;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!row[i]) continue;
      has_value[i] = true;
      if (integer[i] && !is_integer_text(*row[i])) integer[i] = false;
    }
  }
  // Back to the first record for the rows.
  if (error.empty() && reader->rewind(error)) reader->record(header, error);
  if (!error.empty()) {
    error = "CSV file '" + path + "': " + error;
    return nullptr;
  }
  for (std::size_t i = 0; i < columns.size(); ++i)
    integer[i] = integer[i] && has_value[i];
  return std::make_unique<Csv_file>(path, std::move(reader), std::move(columns),
                                    std::move(integer));
}

}  // namespace quarn
