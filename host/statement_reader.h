// Cuts statement text into statements as it arrives, for quarn-host's
// streaming and interactive input.
//
// The cut points are the host's own (statement_parser.h): a ';' ends a
// statement except inside a single-quoted string literal (with '' and
// backslash escapes) or a "-- " comment, so the host, given the pieces one by
// one, sees the same statements as it would given the whole text. One client
// command is cut by line instead: "\. FILE" as the first thing of a statement
// runs to the end of its line and needs no ';'.
//
// Only the statement being read is kept, plus whatever input arrived after
// it: a long script needs the memory of its longest statement and of the
// chunk last fed.
#ifndef QUARN_HOST_STATEMENT_READER_H
#define QUARN_HOST_STATEMENT_READER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

class Statement_reader {
 public:
  // Appends input. Bytes may come in any pieces: a ';' or a "--" split
  // across two calls is read as if it had come in one.
  void feed(std::string_view bytes);
  // No more input follows: what is left is the last statement.
  void finish();
  // The next complete statement, as written and without its ';' (it may hold
  // only blanks and comments), or nullopt until more input is fed.
  std::optional<std::string> next();
  // Whether text other than blanks and comments waits for its end.
  bool incomplete() const { return content_; }
  // Drops everything held, as if the input had started anew.
  void clear();

 private:
  enum State { NORMAL, STRING, COMMENT };

  std::string take(std::size_t end, std::size_t resume);

  std::string buf_;
  std::size_t start_ = 0;  // start of the statement being read
  std::size_t pos_ = 0;    // first byte not yet scanned
  State state_ = NORMAL;
  bool content_ = false;  // the statement holds more than blanks, comments
  bool finished_ = false;
};

// What quarn-host does with one statement of its input.
struct Client_command {
  enum Kind { SQL, SOURCE, BAD_SOURCE } kind = SQL;
  // SOURCE: the file to run; BAD_SOURCE: what is wrong.
  std::string argument;
};

// SOURCE 'file' (keyword in any letter case, the name a string literal of the
// host's syntax) and "\. file" (the rest of the line, blanks and trailing
// ';' removed) are SOURCE; any other statement that starts with the word
// SOURCE is BAD_SOURCE; the rest is SQL for the host.
Client_command classify_statement(std::string_view statement);

}  // namespace quarn

#endif
