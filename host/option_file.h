// quarn-host's option file (--defaults-file=FILE): start-up options of
// plug-in variables kept out of the command line, where every user of the
// machine can read them in the process list.
//
// Each line is "NAME = VALUE" (blanks around the '=' and before NAME are
// dropped; the value runs to the end of the line as written, the first '='
// ending the name), a comment whose first non-blank character is '#', or
// blank. The file must be a regular file that neither group nor others may
// read or write (mode 0600 or stricter), as a password file of a client.
#ifndef QUARN_HOST_OPTION_FILE_H
#define QUARN_HOST_OPTION_FILE_H

#include <map>
#include <string>
#include <string_view>

namespace quarn {

// Adds each NAME = VALUE of the file at `path` to `options` (a later line,
// as a later --set, replaces an earlier value). False with `error`, one line
// naming the file and, for a malformed line, its number but not its text
// (it may hold a password); `options` is then unchanged. The bytes read are
// wiped before they are freed.
bool read_option_file(const std::string &path,
                      std::map<std::string, std::string> &options,
                      std::string &error);

// True when the variable `name` holds a secret, whose value on a command
// line is visible to other users. The host keeps no flag for such variables
// (a plug-in masks its own when it is read), so they are known by name: one
// that ends in "_pwd" or "_password", in any letter case
// (dirgate_bind_root_pwd).
bool names_a_secret(std::string_view name);

}  // namespace quarn

#endif
