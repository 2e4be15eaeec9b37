/* Reading a dictionary file into the index of its terms (term_index.h).
 *
 * The file is named by the path exactly as given and is read as bytes, one
 * term per line:
 *  - a line ends at a line feed; a carriage return right before the line
 *    feed belongs to the line end, anywhere else it is part of the term;
 *  - a term is the line's bytes exactly (no trimming, case folding, comment
 *    syntax, conversion or byte-order-mark handling);
 *  - empty lines are skipped wherever they stand; a line of blanks is a term;
 *  - the last line needs no line end;
 *  - a term on several lines is kept once;
 *  - a term is at most MAX_TERM_BYTES bytes (the longest text a loadable
 *    function gives back by the host's default, so that every term can be
 *    drawn).
 * A read error or a longer term refuses the whole file. Lines are numbered
 * from 1, empty ones included.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_DICTIONARY_FILE_H
#define VEILIX_ENGINE_DICTIONARY_DICTIONARY_FILE_H

#include <cstddef>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "term_index.h"

namespace veilix {

inline constexpr size_t MAX_TERM_BYTES = size_t{16} << 20;

/* Makes `terms` the index of the terms of the file at `path`. The file is
 * read whole into the block that becomes the index's terms' block, so the
 * load takes little more memory than the file and the index. Returns
 * false, with `terms` untouched and the reason in *why (a text fit for a
 * warning), when `path` holds a zero byte (it cannot name a file; its prefix
 * would name another one), when the file does not exist, may not be read or
 * cannot be opened otherwise, when it is not a regular file (a FIFO, a device
 * or a folder is refused without waiting or reading from it), when reading it
 * fails (the reason names the line) or when a line holds a term longer than
 * MAX_TERM_BYTES (the reason names the line). The file is closed before the
 * index is built, and on every other path before the function returns. May
 * throw std::bad_alloc. */
bool read_dictionary_file(const std::string &path, Term_index &terms,
                          std::string *why);
/* The same, adding the terms to `terms`. */
bool read_dictionary_file(const std::string &path, std::set<std::string> &terms,
                          std::string *why);
/* The same without the reason. */
bool read_dictionary_file(const std::string &path,
                          std::set<std::string> &terms);

/* Adds the terms of `file`, read from where it stands to its end, to
 * `terms`; false, with `terms` untouched and the reason in *why, on a read
 * error or a term that is too long. Does not close `file`. May throw
 * std::bad_alloc. */
bool read_dictionary_stream(std::FILE *file, std::set<std::string> &terms,
                            std::string *why);

/* Adds the terms held in `text`, by the same rules, to `terms`. */
void split_dictionary_text(std::string_view text, std::set<std::string> &terms);

}  // namespace veilix

#endif
