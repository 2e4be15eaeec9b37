#include "dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace veilix {

namespace {

struct File_closer {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File_ptr = std::unique_ptr<std::FILE, File_closer>;

constexpr size_t k_block = 1 << 20;

std::string error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns either `buffer` or a static message.
  return strerror_r(error, buffer, sizeof buffer);
}

// Why the file could not be opened, from the open's errno.
std::string open_failure(int error) {
  switch (error) {
    case ENOENT:
      return "the dictionary file does not exist";
    case EACCES:
    case EPERM:
      return "permission to read the dictionary file is denied";
    default:
      return "the dictionary file cannot be opened: " + error_text(error);
  }
}

// Opens `path` for reading when it names a regular file; null otherwise,
// with the reason in *why. The open does not block, so that a FIFO without
// a writer cannot hold the caller; the type is then checked on the opened
// descriptor itself, so that the path cannot be swapped for another file
// between check and open. A FIFO, a device such as /dev/zero or a folder is
// refused: reading one may wait forever or never reach an end. The file's
// size when opened goes to *size.
File_ptr open_regular_file(const std::string &path, size_t *size,
                           std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = open_failure(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "the dictionary file is not a regular file";
    return nullptr;
  }
  *size = static_cast<size_t>(st.st_size);
  int flags = -1;
  if ((flags = ::fcntl(fd, F_GETFL)) < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = "the dictionary file cannot be opened: " + error_text(errno);
    ::close(fd);
    return nullptr;
  }
  File_ptr file(::fdopen(fd, "r"));
  if (!file) {
    *why = "the dictionary file cannot be opened: " + error_text(errno);
    ::close(fd);
  }
  return file;
}

// Follows the lines of a text as it grows block by block: how many have
// ended, and whether one holds a term longer than MAX_TERM_BYTES.
class Line_tracker {
 public:
  // Takes the bytes of `text` from `from` on; false when a line is found to
  // hold too long a term (its number: too_long_line()).
  bool scan(std::string_view text, size_t from) {
    while (const void *found =
               std::memchr(text.data() + from, '\n', text.size() - from)) {
      const size_t end =
          static_cast<size_t>(static_cast<const char *>(found) - text.data());
      size_t length = end - start_;
      if (length > 0 && text[end - 1] == '\r') --length;
      if (length > MAX_TERM_BYTES) return false;
      ++ended_;
      start_ = end + 1;
      from = start_;
    }
    // The open line may yet end in CR LF, whose CR is not part of the term.
    return text.size() - start_ <= MAX_TERM_BYTES + 1;
  }
  // At the end of the text: false when its last line, which has no line end
  // and keeps every byte, is too long.
  bool finish(std::string_view text) const {
    return text.size() - start_ <= MAX_TERM_BYTES;
  }
  // The number of the line being read, from 1.
  size_t current_line() const { return ended_ + 1; }

 private:
  size_t ended_ = 0;  // lines ended so far
  size_t start_ = 0;  // where the open line starts
};

// Reads `file` from where it stands to its end into `text`, which is made
// large enough for about `expected` bytes first; the bytes read go to
// *length, and one byte more stays free after them. Lines are followed
// block by block, so that a file with too long a term is refused as soon
// as it shows, without reading the rest into memory.
bool read_text(std::FILE *file, size_t expected, Mapped_region &text,
               size_t *length, std::string *why) {
  Line_tracker lines;
  size_t used = 0;
  text.resize(expected + k_block + 1);
  // Each round reads up to a block and the text must hold what was read:
  // the address space bounds the number of rounds.
  for (size_t round = 0; round <= SIZE_MAX / k_block; ++round) {
    if (text.size() - used < k_block + 1)
      text.resize(std::max(text.size() * 2, used + k_block + 1));
    const size_t got = std::fread(text.data() + used, 1, k_block, file);
    const int read_error = std::ferror(file) ? errno : 0;
    const size_t old_size = used;
    used += got;
    const std::string_view read(text.data(), used);
    const bool fits = lines.scan(read, old_size);
    if (fits && read_error != 0) {
      *why = "the dictionary file cannot be read at line " +
             std::to_string(lines.current_line()) + ": " +
             error_text(read_error);
      return false;
    }
    if (!fits || (got < k_block && !lines.finish(read))) {
      *why = "line " + std::to_string(lines.current_line()) +
             " of the dictionary file holds a term of more than " +
             std::to_string(MAX_TERM_BYTES) + " bytes";
      return false;
    }
    if (got < k_block) {
      *length = used;
      return true;
    }
  }
  throw std::bad_alloc();
}

// Adds the terms of `index` to `terms`.
void add_terms(const Term_index &index, std::set<std::string> &terms) {
  for (size_t i = 0; i < index.size(); ++i)
    terms.emplace_hint(terms.end(), index.term(i));
}

}  // namespace

void split_dictionary_text(std::string_view text,
                           std::set<std::string> &terms) {
  Mapped_region copy(text.size() + 1);
  if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
  add_terms(Term_index::of_text(std::move(copy), text.size()), terms);
}

bool read_dictionary_stream(std::FILE *file, std::set<std::string> &terms,
                            std::string *why) {
  Mapped_region text;
  size_t length = 0;
  if (!read_text(file, 0, text, &length, why)) return false;
  add_terms(Term_index::of_text(std::move(text), length), terms);
  return true;
}

bool read_dictionary_file(const std::string &path, Term_index &terms,
                          std::string *why) {
  // The operating system stops a path at its first zero byte, so such a
  // path would open a different file than the one named: refuse it.
  if (path.find('\0') != std::string::npos) {
    *why = "the dictionary file path holds a zero byte";
    return false;
  }
  size_t size = 0;
  File_ptr file = open_regular_file(path, &size, why);
  if (!file) return false;
  // The whole file is read first, then indexed in place; the file is closed
  // before the index is built.
  Mapped_region text;
  size_t length = 0;
  if (!read_text(file.get(), size, text, &length, why)) return false;
  file.reset();
  terms = Term_index::of_text(std::move(text), length);
  return true;
}

bool read_dictionary_file(const std::string &path, std::set<std::string> &terms,
                          std::string *why) {
  Term_index index;
  if (!read_dictionary_file(path, index, why)) return false;
  add_terms(index, terms);
  return true;
}

bool read_dictionary_file(const std::string &path,
                          std::set<std::string> &terms) {
  std::string why;
  return read_dictionary_file(path, terms, &why);
}

}  // namespace veilix
