// quarn-host's option file (--defaults-file=FILE): start-up options of
// plug-in variables kept out of the command line, where every user of the
// machine can read them in the process list.
//
// Each line is "NAME = VALUE" (blanks around the '=' and before NAME are
// dropped; the value runs to the end of the line as written, the first '='
// ending the name), a comment whose first non-blank character is '#', or
// blank. The file must be a regular file that neither group nor others may
// read or write (mode 0600 or stricter), as a password file of a client,
// owned by the user running quarn-host or by root; and no folder on its path
// (the path as given, and the real path once symbolic links are resolved)
// may be writable by group or others unless it has the sticky bit, as /tmp
// has: anyone who may rename entries of such a folder can put a file of
// their own in its place.
#ifndef QUARN_HOST_OPTION_FILE_H
#define QUARN_HOST_OPTION_FILE_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace quarn {

// Adds each NAME = VALUE of the file at `path` to `options` (a later line,
// as a later --set, replaces an earlier value) and where it stands to
// `origins` ("option file 'PATH', line N"). False with `error`, one line
// naming the file and, for a malformed line, its number but not its text
// (it may hold a password); `options` and `origins` are then unchanged. The
// bytes read are wiped before they are freed. With `if_present`, a file
// that does not exist is no error and adds nothing.
bool read_option_file(const std::string &path,
                      std::map<std::string, std::string> &options,
                      std::map<std::string, std::string> &origins,
                      std::string &error, bool if_present = false);

// The option files read when the command line names none: `system_file`,
// then .quarn-host.cnf in the user's home folder (HOME, or the password
// database's entry of the running user when HOME is unset or empty).
std::vector<std::string> default_option_files(const std::string &system_file);

// names_a_secret and SECRET_SHOWN: text.h.

}  // namespace quarn

#endif
