/* The key file: its first line is 64 hexadecimal digits (either case), the
 * 256-bit key, followed by a line feed (optionally CR LF) or the end of the
 * file; anything after the first line is not read. The file must be a
 * regular file that neither group nor others may read or write (mode 0600
 * or stricter), as `openssl rand -hex 32 > k && chmod 600 k` makes it.
 */
#ifndef VEILIX_ENGINE_KEY_KEY_FILE_H
#define VEILIX_ENGINE_KEY_KEY_FILE_H

#include <string>

#include "secret_key.h"

namespace veilix {

/* Reads the key of the file at `path` (opened exactly as given) into
 * `key` (Secret_key::size bytes, which should be secret memory). True on
 * success. On failure returns false with the reason in *why, a text fit for
 * a warning that never holds a byte of the file. The file's bytes are read
 * into a Secret_page, wiped before return. Thread-safe. */
bool read_key_file(const std::string &path, unsigned char *key,
                   std::string *why);

}  // namespace veilix

#endif
