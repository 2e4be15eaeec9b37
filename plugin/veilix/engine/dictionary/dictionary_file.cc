#include "dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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
// refused: reading one may wait forever or never reach an end.
File_ptr open_regular_file(const std::string &path, std::string *why) {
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

// Calls `term` for every term of `text`, in file order, duplicates included.
template <typename Each>
void for_each_term(std::string_view text, Each &&term) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool has_line_end = end != std::string_view::npos;
    if (!has_line_end) end = text.size();
    size_t stop = end;
    if (has_line_end && stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) term(text.substr(start, stop - start));
    start = has_line_end ? end + 1 : end;
  }
}

// Byte `d` of `s` as 0..255, or -1 past its end (a prefix sorts first).
int byte_at(std::string_view s, size_t d) {
  return d < s.size() ? static_cast<unsigned char>(s[d]) : -1;
}

// Sorts views byte-wise (unsigned bytes, a prefix first) by three-way radix
// quicksort: every byte of a line is looked at about once per level instead
// of once per comparison, which halves the sort of a large file against
// std::sort. An explicit task stack bounds the recursion.
void sort_lines(std::vector<std::string_view> &lines) {
  struct Task {
    size_t first, count, depth;
  };
  std::vector<Task> tasks{{0, lines.size(), 0}};
  while (!tasks.empty()) {
    Task t = tasks.back();
    tasks.pop_back();
    std::string_view *a = lines.data() + t.first;
    const size_t n = t.count, d = t.depth;
    if (n < 24) {
      auto tail = [d](std::string_view s) {
        return s.substr(std::min(d, s.size()));
      };
      for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && tail(a[j]) < tail(a[j - 1]); --j)
          std::swap(a[j], a[j - 1]);
      continue;
    }
    const int x = byte_at(a[0], d), y = byte_at(a[n / 2], d),
              z = byte_at(a[n - 1], d);
    const int pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = byte_at(a[i], d);
      if (c < pivot)
        std::swap(a[lt++], a[i++]);
      else if (c > pivot)
        std::swap(a[i], a[--gt]);
      else
        ++i;
    }
    if (lt > 1) tasks.push_back({t.first, lt, d});
    if (n - gt > 1) tasks.push_back({t.first + gt, n - gt, d});
    // Lines that end at this depth are equal; the others go on one deeper.
    if (pivot >= 0 && gt - lt > 1)
      tasks.push_back({t.first + lt, gt - lt, d + 1});
  }
}

}  // namespace

void split_dictionary_text(std::string_view text,
                           std::set<std::string> &terms) {
  // Inserting lines one by one walks the tree from its root for every line;
  // sorting views of the lines first and then appending each distinct term
  // at the tree's end is several times faster on large files.
  std::vector<std::string_view> lines;
  for_each_term(text, [&](std::string_view t) { lines.push_back(t); });
  sort_lines(lines);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  for (std::string_view t : lines) terms.emplace_hint(terms.end(), t);
}

namespace {

// Reads `file` from where it stands to its end into `text`. Lines are
// followed block by block, so that a file with too long a term is refused
// as soon as it shows, without reading the rest into memory.
bool read_text(std::FILE *file, std::string &text, std::string *why) {
  Line_tracker lines;
  for (;;) {
    size_t old_size = text.size();
    text.resize(old_size + k_block);
    size_t got = std::fread(text.data() + old_size, 1, k_block, file);
    const int read_error = std::ferror(file) ? errno : 0;
    text.resize(old_size + got);
    const bool fits = lines.scan(text, old_size);
    if (fits && read_error != 0) {
      *why = "the dictionary file cannot be read at line " +
             std::to_string(lines.current_line()) + ": " +
             error_text(read_error);
      return false;
    }
    if (!fits || (got < k_block && !lines.finish(text))) {
      *why = "line " + std::to_string(lines.current_line()) +
             " of the dictionary file holds a term of more than " +
             std::to_string(MAX_TERM_BYTES) + " bytes";
      return false;
    }
    if (got < k_block) return true;
  }
}

}  // namespace

bool read_dictionary_stream(std::FILE *file, std::set<std::string> &terms,
                            std::string *why) {
  std::string text;
  if (!read_text(file, text, why)) return false;
  split_dictionary_text(text, terms);
  return true;
}

bool read_dictionary_file(const std::string &path, std::set<std::string> &terms,
                          std::string *why) {
  // The operating system stops a path at its first zero byte, so such a
  // path would open a different file than the one named: refuse it.
  if (path.find('\0') != std::string::npos) {
    *why = "the dictionary file path holds a zero byte";
    return false;
  }
  File_ptr file = open_regular_file(path, why);
  if (!file) return false;
  // The whole file is read first, then split; the file is closed before the
  // terms are built.
  std::string text;
  if (!read_text(file.get(), text, why)) return false;
  file.reset();
  split_dictionary_text(text, terms);
  return true;
}

bool read_dictionary_file(const std::string &path,
                          std::set<std::string> &terms) {
  std::string why;
  return read_dictionary_file(path, terms, &why);
}

}  // namespace veilix
