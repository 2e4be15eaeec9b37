// Runs quarn-host's statements against a Host as they are read, and prints
// each result and error line at once.
//
// Results go to standard output (an aligned table, or tab-separated lines in
// batch mode), error lines to standard error; both are flushed after every
// statement. Statements are numbered from 1 per input; a failed one prints
// "ERROR at statement N: text", or "ERROR at statement N of 'FILE': text"
// inside a file run by SOURCE, and the next one runs.
//
// Not thread-safe; one runner per Host.
#ifndef QUARN_HOST_SCRIPT_RUNNER_H
#define QUARN_HOST_SCRIPT_RUNNER_H

#include <cstddef>
#include <string>
#include <string_view>

#include "host.h"
#include "statement_reader.h"

namespace quarn {

struct Output_format {
  bool batch = false;    // tab-separated lines instead of aligned tables
  bool headings = true;  // column names before the rows
};

class Script_runner {
 public:
  // `host` must outlive the runner.
  Script_runner(Host &host, Output_format format);
  Script_runner(const Script_runner &) = delete;
  Script_runner &operator=(const Script_runner &) = delete;

  // Runs every statement of a whole text.
  void run_text(std::string_view text);
  // Runs statements read from `fd` (not closed), each as soon as its ';' has
  // been read, until the end of input. Returns 0, or the errno of a read
  // that failed and ended the input.
  int run_descriptor(int fd);
  // Runs the complete statements that `reader` holds, in order.
  void run_complete(Statement_reader &reader);

  // Whether any statement has failed so far, sourced ones included.
  bool any_failed() const { return failed_; }
  // Whether standard output could not be written (its reader has gone):
  // results are being lost, so no further statement is run or read, and
  // any_failed() is true.
  bool output_lost() const { return output_lost_; }

 private:
  // The input whose statements run now: top level or a sourced file.
  struct Input {
    std::string name;       // empty at top level
    std::size_t count = 0;  // statements run so far
    int depth = 0;          // SOURCE nesting
  };

  // One statement as cut by a Statement_reader: SOURCE and "\. file" here,
  // anything else through the host.
  void run_statement(const std::string &statement);
  void report(const std::string &error);
  void flush_results();
  void source(const std::string &file);

  Host &host_;
  Output_format format_;
  Statement_sink sink_;
  Input top_;
  Input *input_ = &top_;
  bool failed_ = false;
  bool output_lost_ = false;
};

}  // namespace quarn

#endif
