/* The key file: its first line is 64 hexadecimal digits (either case), the
 * 256-bit key, followed by a line feed (optionally CR LF) or the end of the
 * file; anything after the first line is not read.
 *
 * The file the path names (a symbolic link is followed) must be a regular
 * file, owned by the server's effective user or by root (whoever owns the
 * file chooses the key), with mode exactly 0600 or 0400: no bit for group
 * or others, no set-user-ID, set-group-ID or sticky bit, and no execute bit
 * for the owner either, as `openssl rand -hex 32 > k && chmod 600 k` makes
 * it. A path that names anything but a regular file is refused before it
 * is opened; the file is opened with O_RDONLY | O_NONBLOCK | O_NOCTTY |
 * O_CLOEXEC and its type, owner and mode are checked again on the open
 * descriptor before a byte is read.
 */
#ifndef VEILIX_ENGINE_KEY_KEY_FILE_H
#define VEILIX_ENGINE_KEY_KEY_FILE_H

#include <string>

#include "secret_key.h"

namespace veilix {

/* Reads the key of the file at `path` (opened exactly as given) into
 * `key` (Secret_key::size bytes, which should be secret memory). True on
 * success. On failure returns false with the reason in *why, a text fit for
 * a warning that names the file (as quoted_key_path shows it) and never
 * holds a byte of it. The file's bytes are read into a Secret_page, wiped
 * before return. Thread-safe. */
bool read_key_file(const std::string &path, unsigned char *key,
                   std::string *why);

/* `path` as every warning about a key file shows it: in single quotes,
 * with each control byte (a zero byte, a line feed, ...) written \xHH so
 * that the warning stays one line of text. */
std::string quoted_key_path(const std::string &path);

}  // namespace veilix

#endif
