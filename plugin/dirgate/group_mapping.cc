/*
 * Chooses an account by walking a mapping list with a cursor until an entry names one of the
 * user's groups. map_groups() handles the empty list itself and otherwise passes a reader to
 * find_mapped_account(), which calls read_mapping_entry() repeatedly. Each entry is read by a
 * small state machine that takes the group first and then, after "=", the account. The reader's
 * position is the only state carried from one entry to the next, so every path has to leave it
 * where the next entry starts.
 */
#include "group_mapping.h"

#include "log_server.h"

namespace dirgate {

namespace {

/* States of one entry's reader. */
enum Entry_state {
  // Message 13352 logs these values as numbers, so renumbering them changes what the log shows.
  AT_TOKEN_START = 0,
  IN_QUOTED = 1,
  SWITCH_TO_ACCOUNT = 2,
  AFTER_QUOTED = 3,
  IN_UNQUOTED = 4,
  ENTRY_ERROR = 5,
  ENTRY_DONE = 6
};

// Takes an int so that the -1 which peek() gives at the end can be passed, and matches nothing.
bool is_white_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool Mapping_reader::read_until(char stop, std::string &out) {
  out.clear();
  while (!at_end()) {
    char c = text_[pos_++];
    // A stop that is the last character still gives false, although the cursor is then at the end.
    if (c == stop) return false;
    out.push_back(c);
  }
  return true;
}

void Mapping_reader::skip_white_space() {
  while (!at_end() && is_white_space(peek())) ++pos_;
}

// `target` and `delimiter` change together when the account's turn comes. For `"ops"=admin,dev`
// the quoted token fills the group, "=" switches to the account, `admin` ends at the comma, and
// the cursor is left on `dev`.
Status read_mapping_entry(Logger_server &logger, Mapping_reader &reader,
                          std::string &group, std::string &account) {
  logger.log<Log_level::DEBUG>(13351);
  group.clear();
  account.clear();
  std::string *target = &group;
  char delimiter = '=';
  int state = AT_TOKEN_START;
  std::string quoted;

  if (reader.at_end()) {
    logger.log<Log_level::WARNING>(13354);
    return Status::failure(Failed_step::MAPPING);
  }

  for (;;) {
    if (state == ENTRY_ERROR) break;
    const char delimiter_text[2] = {delimiter, '\0'};
    logger.log<Log_level::DEBUG>(13352, state,
                                 static_cast<const char *>(delimiter_text));
    switch (state) {
      case AT_TOKEN_START:
        logger.log<Log_level::DEBUG>(13355);
        reader.skip_white_space();
        logger.log<Log_level::DEBUG>(13356);
        if (reader.peek() == '"') {
          reader.get();
          state = IN_QUOTED;
        } else {
          state = IN_UNQUOTED;
        }
        break;

      case IN_QUOTED: {
        std::size_t start = reader.tell();
        if (reader.read_until('"', quoted)) {
          // No closing quote: the token is malformed.
          reader.seek(start);
          quoted.clear();
        }
        state = quoted.empty() ? ENTRY_ERROR : AFTER_QUOTED;
        break;
      }

      case SWITCH_TO_ACCOUNT:
        target = &account;
        delimiter = ',';
        state = AT_TOKEN_START;
        break;

      case AFTER_QUOTED: {
        reader.skip_white_space();
        logger.log<Log_level::DEBUG>(13345);
        if (reader.at_end()) {
          state = ENTRY_DONE;
        } else {
          int c = reader.get();
          // The comma is tested first because it ends the entry after a group as well as after an
          // account. Other text after the closing quote, as in `"a"b`, is an error.
          if (c == ',')
            state = ENTRY_DONE;
          else if (c == delimiter)
            state = delimiter == '=' ? SWITCH_TO_ACCOUNT : ENTRY_DONE;
          else
            state = ENTRY_ERROR;
        }
        // `target` still points at this token's own string: the switch to the account happens in
        // the next round.
        if (!quoted.empty() && state != ENTRY_ERROR) *target = quoted;
        break;
      }

      case IN_UNQUOTED: {
        logger.log<Log_level::DEBUG>(13346);
        std::string token;
        // For `ops=` the account stays empty here and takes the group's name below.
        if (reader.at_end()) {
          state = ENTRY_DONE;
          break;
        }
        std::size_t mark = reader.tell();
        // The search for "=" crosses commas: `a,b=c` gives the group `a,b` and the account `c`.
        bool reached_end = reader.read_until(delimiter, token);
        bool decided = false;
        if (delimiter == '=' && reached_end) {
          // No "=" ahead: this entry has no account.
          logger.log<Log_level::DEBUG>(13347);
          reader.seek(mark);
          token.clear();
        }
        if (token.empty() && delimiter == '=') {
          logger.log<Log_level::DEBUG>(13348);
          // Taken again because the cursor may have moved: for `=x,y` the "=" is already consumed,
          // and the group becomes `x`.
          mark = reader.tell();
          if (reader.read_until(',', token)) {
            logger.log<Log_level::DEBUG>(13349);
            reader.seek(mark);
            token.clear();
          }
          state = ENTRY_DONE;
          decided = true;
        }
        // Reached by a group with neither "=" nor comma ahead, and by an empty account: `a=,b`
        // gives the account `b`, as the comma was already consumed.
        if (token.empty()) {
          logger.log<Log_level::DEBUG>(13350);
          reader.read_until('\n', token);
          state = ENTRY_DONE;
        } else if (!decided) {
          state = delimiter == '=' ? SWITCH_TO_ACCOUNT : ENTRY_DONE;
        }
        if (!token.empty() && state != ENTRY_ERROR) *target = token;
        break;
      }

      default:
        logger.log<Log_level::DEBUG>(13357);
        state = ENTRY_ERROR;
        break;
    }
    if (state == ENTRY_DONE) break;
  }

  logger.log<Log_level::INFO>(13353, group.c_str(), account.c_str());
  // Done after the message above, so the log shows the account as the list wrote it.
  if (account.empty()) account = group;
  if (state == ENTRY_ERROR) {
    logger.log<Log_level::WARNING>(13354);
    return Status::failure(Failed_step::MAPPING);
  }
  return Status::success();
}

Status find_mapped_account(Logger_server &logger, Mapping_reader &reader,
                           const std::set<std::string> &groups,
                           std::string &account) {
  logger.log<Log_level::DEBUG>(13344);
  account.clear();
  // Every entry read consumes at least one character, and an entry read at
  // the end fails, so the loop ends; the bound only makes that explicit.
  for (;;) {
    // Read into locals, so a malformed entry leaves the caller's `account` empty.
    std::string group, entry_account;
    std::size_t before = reader.tell();
    Status read = read_mapping_entry(logger, reader, group, entry_account);
    if (!read.ok()) return read;
    if (groups.count(group) != 0) {
      account = entry_account;
      return Status::success();
    }
    if (reader.tell() == before) return Status::failure(Failed_step::MAPPING);
  }
}

Status map_groups(Logger_server &logger, std::string_view list,
                  const std::set<std::string> &groups, std::string &account) {
  logger.log<Log_level::DEBUG>(13340);
  account.clear();
  // The list itself (13342) was logged when the account's string was read.
  if (!list.empty()) {
    Mapping_reader reader(list);
    return find_mapped_account(logger, reader, groups, account);
  }
  logger.log<Log_level::INFO>(13343);
  // The set is ordered by bytes, so of `dev` and `Ops` the account is `Ops`: capitals sort first.
  if (!groups.empty()) account = *groups.begin();
  return Status::success();
}

}  // namespace dirgate
