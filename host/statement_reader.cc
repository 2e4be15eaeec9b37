#include "statement_reader.h"

#include <algorithm>
#include <cctype>

#include "statement_parser.h"
#include "text.h"

namespace quarn {
namespace {

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Moves pos past blanks and "-- " comments.
void skip_blanks_and_comments(std::string_view text, std::size_t &pos) {
  while (pos < text.size()) {
    if (is_blank(text[pos])) {
      ++pos;
    } else if (text.substr(pos, 2) == "--" &&
               (pos + 2 == text.size() || is_blank(text[pos + 2])) &&
               (pos == 0 || is_blank(text[pos - 1]))) {
      while (pos < text.size() && text[pos] != '\n') ++pos;
    } else {
      return;
    }
  }
}

}  // namespace

void Statement_reader::feed(std::string_view bytes) {
  // What was handed out is dropped once per feed, not once per statement, so
  // a chunk of many short statements costs one move.
  buf_.erase(0, start_);
  pos_ -= start_;
  start_ = 0;
  buf_.append(bytes);
}

void Statement_reader::finish() { finished_ = true; }

void Statement_reader::clear() {
  buf_.clear();
  start_ = pos_ = 0;
  state_ = NORMAL;
  content_ = false;
  finished_ = false;
}

std::string Statement_reader::take(std::size_t end, std::size_t resume) {
  std::string piece = buf_.substr(start_, end - start_);
  start_ = pos_ = resume;
  state_ = NORMAL;
  content_ = false;
  return piece;
}

std::optional<std::string> Statement_reader::next() {
  // Whenever a decision needs bytes that have not arrived, scanning stops
  // there and resumes at the same byte on the next call.
  const std::size_t size = buf_.size();
  auto more_needed = [&](std::size_t i) { return i >= size && !finished_; };
  while (pos_ < size) {
    char c = buf_[pos_];
    if (state_ == STRING) {
      if (c == '\\') {
        if (more_needed(pos_ + 1)) return std::nullopt;
        pos_ = std::min(pos_ + 2, size);
        continue;
      }
      if (c == '\'') state_ = NORMAL;  // '' is two literals back to back
      ++pos_;
      continue;
    }
    if (state_ == COMMENT) {
      if (c == '\n') {
        state_ = NORMAL;  // the line end itself is a blank
        continue;
      }
      ++pos_;
      if (!content_) start_ = pos_;
      continue;
    }
    if (c == '\'') {
      state_ = STRING;
      content_ = true;
      ++pos_;
      continue;
    }
    // "--" starts a comment when it begins a word and is followed by a blank
    // or the end of the input.
    if (c == '-' && (pos_ == start_ || is_blank(buf_[pos_ - 1]))) {
      if (more_needed(pos_ + 1)) return std::nullopt;
      if (pos_ + 1 < size && buf_[pos_ + 1] == '-') {
        if (more_needed(pos_ + 2)) return std::nullopt;
        if (pos_ + 2 == size || is_blank(buf_[pos_ + 2])) {
          state_ = COMMENT;
          pos_ += 2;
          continue;
        }
      }
    }
    if (c == '\\' && !content_) {
      if (more_needed(pos_ + 1)) return std::nullopt;
      if (pos_ + 1 < size && buf_[pos_ + 1] == '.') {
        std::size_t end = buf_.find('\n', pos_);
        if (end == std::string::npos) {
          if (!finished_) return std::nullopt;
          end = size;
        }
        return take(end, end);
      }
    }
    if (c == ';') {
      if (content_) return take(pos_, pos_ + 1);
      start_ = ++pos_;  // an empty statement
      continue;
    }
    ++pos_;
    // Blanks and comments before a statement are dropped as they are read
    // (the host ignores them), so that a long run of them is not held.
    if (!is_blank(c))
      content_ = true;
    else if (!content_)
      start_ = pos_;
  }
  if (finished_ && start_ < size) return take(size, size);
  return std::nullopt;
}

Client_command classify_statement(std::string_view statement) {
  std::size_t pos = 0;
  skip_blanks_and_comments(statement, pos);
  std::string_view rest = statement.substr(pos);
  if (rest.substr(0, 2) == "\\.") {
    std::string_view file = rest.substr(2);
    auto strip = [](char c) { return is_blank(c) || c == ';'; };
    while (!file.empty() && is_blank(file.front())) file.remove_prefix(1);
    while (!file.empty() && strip(file.back())) file.remove_suffix(1);
    if (file.empty())
      return {Client_command::BAD_SOURCE, "\\. needs a file name"};
    return {Client_command::SOURCE, std::string(file)};
  }
  std::size_t end = 0;
  while (end < rest.size() && is_word_char(rest[end])) ++end;
  if (!iequals(rest.substr(0, end), "source")) return {};
  Client_command bad{Client_command::BAD_SOURCE,
                     "SOURCE needs one file name in quotes, as in "
                     "SOURCE 'file.sql'"};
  pos += end;
  skip_blanks_and_comments(statement, pos);
  std::string file;
  if (pos >= statement.size() || statement[pos] != '\'' ||
      !read_string_literal(statement, pos, file) || file.empty())
    return bad;
  skip_blanks_and_comments(statement, pos);
  if (pos != statement.size()) return bad;
  return {Client_command::SOURCE, file};
}

}  // namespace quarn
