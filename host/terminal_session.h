// quarn-host at a terminal: a prompt, line editing and history (libedit's
// readline interface), statements run as each one is complete.
//
// "quarn> " asks for a statement, "    -> " for the rest of one. Ctrl-C drops
// what has been typed of the statement and asks anew; Ctrl-D on an empty line
// and the words quit or exit end the session. Each complete statement becomes
// one history entry, except those that may carry a password (with the words
// IDENTIFIED, PASSWORD or PWD in any letter case), which are neither kept nor
// written.
#ifndef QUARN_HOST_TERMINAL_SESSION_H
#define QUARN_HOST_TERMINAL_SESSION_H

#include <string>

#include "script_runner.h"

namespace quarn {

// Reads statements from standard input, which must be a terminal, until the
// user ends the session. `history_file`: read at the start and rewritten at
// the end (created with mode 0600); empty for no history file. Catches
// SIGINT while it runs.
void run_terminal_session(Script_runner &runner,
                          const std::string &history_file);

// The history file in the user's home folder ($HOME, else the password
// database), or empty when there is none.
std::string default_history_file();

}  // namespace quarn

#endif
