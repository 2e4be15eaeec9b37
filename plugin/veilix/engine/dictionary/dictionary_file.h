/* Reading a dictionary file into a set of terms.
 *
 * The file is named by the path exactly as given and is read as bytes, one
 * term per line:
 *  - a line ends at a line feed; a carriage return right before the line
 *    feed belongs to the line end, anywhere else it is part of the term;
 *  - a term is the line's bytes exactly (no trimming, case folding, comment
 *    syntax, conversion or byte-order-mark handling);
 *  - empty lines are skipped wherever they stand; a line of blanks is a term;
 *  - the last line needs no line end;
 *  - a term on several lines is kept once.
 * Reading stops at the end of the file or at the first read error; the lines
 * read until then count.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_DICTIONARY_FILE_H
#define VEILIX_ENGINE_DICTIONARY_DICTIONARY_FILE_H

#include <set>
#include <string>
#include <string_view>

namespace veilix {

/* Adds the terms of the file at `path` to `terms`. Returns false when the
 * file cannot be opened, when it is not a regular file (a FIFO, a device or
 * a folder is refused without waiting or reading from it), or when `path`
 * holds a zero byte (it cannot name a file; its prefix would name another
 * one); `terms` is then untouched. The file is closed before the function
 * returns, on every path. May throw std::bad_alloc. */
bool read_dictionary_file(const std::string &path,
                          std::set<std::string> &terms);

/* Adds the terms held in `text`, by the same rules, to `terms`. */
void split_dictionary_text(std::string_view text, std::set<std::string> &terms);

}  // namespace veilix

#endif
