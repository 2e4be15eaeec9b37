#include "dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace veilix {

namespace {

struct File_closer {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File_ptr = std::unique_ptr<std::FILE, File_closer>;

constexpr size_t k_block = 1 << 20;

// Opens `path` for reading when it names a regular file; null otherwise.
// The open does not block, so that a FIFO without a writer cannot hold the
// caller; the type is then checked on the opened descriptor itself, so that
// the path cannot be swapped for another file between check and open. A
// FIFO, a device such as /dev/zero or a folder is refused: reading one may
// wait forever or never reach an end.
File_ptr open_regular_file(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int flags = -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (flags = ::fcntl(fd, F_GETFL)) < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  File_ptr file(::fdopen(fd, "r"));
  if (!file) ::close(fd);
  return file;
}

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

bool read_dictionary_file(const std::string &path,
                          std::set<std::string> &terms) {
  // The operating system stops a path at its first zero byte, so such a
  // path would open a different file than the one named: refuse it.
  if (path.find('\0') != std::string::npos) return false;
  File_ptr file = open_regular_file(path);
  if (!file) return false;

  // The whole file is read first (a read error ends reading like the end of
  // the file does), then split; the file is closed before the terms are
  // built.
  std::string text;
  for (;;) {
    size_t old_size = text.size();
    text.resize(old_size + k_block);
    size_t got = std::fread(text.data() + old_size, 1, k_block, file.get());
    text.resize(old_size + got);
    if (got < k_block) break;
  }
  file.reset();
  split_dictionary_text(text, terms);
  return true;
}

}  // namespace veilix
