/*
 * Cuts input into statements and runs them one at a time, printing as it goes. run_text and
 * run_descriptor both feed a Statement_reader and drain it through run_complete. run_statement
 * sends SQL to the host, whose calls into sink_ print the outcome, and handles SOURCE itself by
 * running run_descriptor again on the new file. input_ points at the input being read, so
 * numbering and error lines follow the nesting. Once output_lost_ is set, the reading loops stop
 * at all levels.
 */
#include "script_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <vector>

#include "text.h"

namespace quarn {
namespace {

// A script that sources itself, directly or through others, stops here
// instead of exhausting descriptors and stack.
constexpr int MAX_SOURCE_DEPTH = 16;
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

std::string shown(const Cell &cell) { return cell ? *cell : "NULL"; }

// Batch cells: tabs, newlines and backslashes escaped so that one row stays
// one line.
std::string batch_cell(const Cell &cell) {
  if (!cell) return "NULL";
  std::string out;
  for (char c : *cell) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// Works in two passes: the first finds the widest cell of each column in bytes, the second pads to
// it. A column 3 wide gets a rule of 5 dashes, which covers the space on either side.
void print_table(const Result_set &set, bool headings) {
  std::vector<std::size_t> width(set.columns.size(), 0);
  for (std::size_t i = 0; i < set.columns.size(); ++i) {
    if (headings) width[i] = set.columns[i].size();
    for (const auto &row : set.rows)
      width[i] = std::max(width[i], shown(row[i]).size());
  }
  std::string rule = "+";
  for (std::size_t w : width) rule += std::string(w + 2, '-') + "+";
  auto line = [&](const std::vector<std::string> &cells) {
    std::string out = "|";
    for (std::size_t i = 0; i < cells.size(); ++i)
      out +=
          " " + cells[i] + std::string(width[i] - cells[i].size(), ' ') + " |";
    std::cout << out << "\n";
  };
  std::cout << rule << "\n";
  if (headings) {
    line(set.columns);
    std::cout << rule << "\n";
  }
  for (const auto &row : set.rows) {
    std::vector<std::string> cells;
    for (const auto &c : row) cells.push_back(shown(c));
    line(cells);
  }
  std::cout << rule << "\n";
}

}  // namespace

Script_runner::Script_runner(Host &host, Output_format format)
    : host_(host), format_(format) {
  if (format_.batch) {
    // Batch rows are printed as they arrive. Table mode leaves both callbacks unset and prints
    // from the finished result in on_done, because the widths depend on the last row too.
    sink_.on_columns = [this](const std::vector<std::string> &columns) {
      if (!format_.headings) return;
      std::string line;
      for (std::size_t i = 0; i < columns.size(); ++i)
        line += (i ? "\t" : "") + columns[i];
      std::cout << line << "\n";
    };
    sink_.on_row = [](const std::vector<Cell> &row) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i)
        line += (i ? "\t" : "") + batch_cell(row[i]);
      std::cout << line << "\n";
    };
  }
  sink_.on_done = [this](std::size_t, const Statement_result &r) {
    // Counted before report(), which prints this number.
    ++input_->count;
    if (!r.ok) {
      report(r.error);
      return;
    }
    if (!format_.batch && r.result && !r.result->columns.empty())
      print_table(*r.result, format_.headings);
    flush_results();
  };
}

void Script_runner::flush_results() {
  std::cout.flush();
  if (!std::cout) output_lost_ = failed_ = true;
}

void Script_runner::report(const std::string &error) {
  failed_ = true;
  // Results already printed go out first, so that the error line follows them when both streams
  // share a terminal.
  flush_results();
  std::cerr << "ERROR at statement " << input_->count;
  if (!input_->name.empty()) std::cerr << " of '" << input_->name << "'";
  std::cerr << ": " << error << "\n";
  std::cerr.flush();
}

void Script_runner::run_text(std::string_view text) {
  Statement_reader reader;
  reader.feed(text);
  reader.finish();
  run_complete(reader);
}

void Script_runner::run_complete(Statement_reader &reader) {
  while (!output_lost_) {
    std::optional<std::string> statement = reader.next();
    // An incomplete statement stays in the reader until more text is fed.
    if (!statement) return;
    run_statement(*statement);
  }
}

int Script_runner::run_descriptor(int fd) {
  Statement_reader reader;
  std::vector<char> chunk(READ_CHUNK);
  while (!output_lost_) {
    ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0)
      reader.finish();
    else
      reader.feed(
          std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    run_complete(reader);
    if (got == 0) return 0;
  }
  // Reached when output is lost, which is not a read error; output_lost() tells it apart from a
  // normal end.
  return 0;
}

void Script_runner::run_statement(const std::string &statement) {
  Client_command command = classify_statement(statement);
  if (command.kind == Client_command::SQL) {
    host_.execute(statement, sink_);
    return;
  }
  // These commands bypass the sink, whose on_done counts the SQL statements, so they are counted
  // here.
  ++input_->count;
  if (command.kind == Client_command::BAD_SOURCE)
    report(command.argument);
  else
    source(command.argument);
}

void Script_runner::source(const std::string &file) {
  // The top level has depth 0, so 16 scripts can be open inside one another and a SOURCE in the
  // sixteenth is refused.
  if (input_->depth >= MAX_SOURCE_DEPTH) {
    report("SOURCE '" + file + "': scripts nested more than " +
           std::to_string(MAX_SOURCE_DEPTH) + " deep");
    return;
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report("can't read script '" + file + "': " + error_text(errno));
    return;
  }
  // A device never ends (/dev/zero would grow one endless statement).
  struct stat st {};
  // On Linux a folder passes this test; read() then fails on it and the error is reported at the
  // end.
  if (fstat(fd, &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    close(fd);
    report("can't read script '" + file + "': not a file or a pipe");
    return;
  }
  Input inner{file, 0, input_->depth + 1};
  int read_error;
  {
    // The outer input comes back however the inner one ends.
    struct Restore {
      // current refers to input_ itself and saved holds its old value. Without the reset, input_
      // would still point at the local inner after an exception had destroyed it.
      Input *&current, *saved;
      ~Restore() { current = saved; }
    } restore{input_, input_};
    input_ = &inner;
    read_error = run_descriptor(fd);
  }
  close(fd);
  // input_ is the outer input again, so this failure carries the number of the SOURCE statement.
  // Complete statements read before the failure have already run.
  if (read_error != 0)
    report("can't read script '" + file + "': " + error_text(read_error));
}

}  // namespace quarn
