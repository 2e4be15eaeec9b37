/* Group-to-account mapping: chooses the database account a login proceeds as
 * from the user's directory groups and the account's mapping list.
 *
 * The mapping list is a comma-separated list of entries `group[=account]`.
 * A group or account is either a quoted token ("any text but a quote") or an
 * unquoted token. White space (blank, tab, line feed, carriage return) is
 * skipped before each token and before the separator after a quoted token.
 * An entry with no account, or an empty one, maps the group to an account of
 * the same name. The reader's corners are part of the format:
 *  - an unquoted group runs up to the next "=" anywhere ahead, commas
 *    included; only when no "=" follows does it end at the next comma, or at
 *    the end of the line;
 *  - trailing blanks of an unquoted token stay part of it;
 *  - a quoted token keeps every character; an empty or unterminated quoted
 *    token is an error;
 *  - an unquoted account whose text is empty takes the rest of the line.
 *
 * Pure computation on the caller's data; safe to call from any thread.
 */
#ifndef DIRGATE_GROUP_MAPPING_H
#define DIRGATE_GROUP_MAPPING_H

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "status.h"

namespace dirgate {

class Logger_server;

/* A cursor over a mapping list. */
class Mapping_reader {
 public:
  explicit Mapping_reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  /* The next character, or -1 at the end. */
  int peek() const {
    return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]);
  }
  /* Consumes and returns the next character, or -1 at the end. */
  int get() {
    return at_end() ? -1 : static_cast<unsigned char>(text_[pos_++]);
  }
  std::size_t tell() const { return pos_; }
  void seek(std::size_t pos) {
    pos_ = pos <= text_.size() ? pos : text_.size();
  }
  /* Reads up to `stop`: the characters before it go to `out` and `stop` is
   * consumed. Returns true when the end came first (then `out` holds the
   * rest of the text and the cursor is at the end). */
  bool read_until(char stop, std::string &out);
  /* Skips blanks, tabs, line feeds and carriage returns. */
  void skip_white_space();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

/* Reads the next entry at the reader's position. Fails (MAPPING) when the
 * list had ended or the entry is malformed. On success `account` is never
 * empty (it defaults to `group`). */
Status read_mapping_entry(Logger_server &logger, Mapping_reader &reader,
                          std::string &group, std::string &account);

/* Reads entries until one whose group is in `groups` (exact, case-sensitive)
 * and gives its account. Fails (MAPPING), with `account` empty, when the
 * list ends first or an entry is malformed. */
Status find_mapped_account(Logger_server &logger, Mapping_reader &reader,
                           const std::set<std::string> &groups,
                           std::string &account);

/* Chooses the account for a login. With a non-empty `list` the first entry
 * (in the order written) whose group was found wins, and a list with no
 * matching entry fails (MAPPING). With an empty list the account is the
 * byte-wise smallest group name, or empty when `groups` is empty (the login
 * stays on its own account). */
Status map_groups(Logger_server &logger, std::string_view list,
                  const std::set<std::string> &groups, std::string &account);

}  // namespace dirgate

#endif
