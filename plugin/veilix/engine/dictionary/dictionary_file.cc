#include "dictionary_file.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace veilix {

namespace {

struct File_closer {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File_ptr = std::unique_ptr<std::FILE, File_closer>;

// Reads in large blocks: a dictionary may have millions of lines, and a
// per-line stream read would dominate the load.
constexpr size_t k_block = 1 << 20;

}  // namespace

void split_dictionary_text(std::string_view text,
                           std::set<std::string> &terms) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool has_line_end = end != std::string_view::npos;
    if (!has_line_end) end = text.size();
    size_t stop = end;
    if (has_line_end && stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) terms.emplace(text.substr(start, stop - start));
    start = has_line_end ? end + 1 : end;
  }
}

bool read_dictionary_file(const std::string &path,
                          std::set<std::string> &terms) {
  // The operating system stops a path at its first zero byte, so such a
  // path would open a different file than the one named: refuse it.
  if (path.find('\0') != std::string::npos) return false;
  File_ptr file(std::fopen(path.c_str(), "r"));
  if (!file) return false;

  // Only whole lines are split; the unfinished tail of a block waits for the
  // next one. A read error ends reading like the end of the file does.
  std::string pending;
  std::vector<char> block(k_block);
  for (;;) {
    size_t got = std::fread(block.data(), 1, block.size(), file.get());
    if (got == 0) break;
    std::string_view chunk(block.data(), got);
    size_t last_lf = chunk.rfind('\n');
    if (last_lf == std::string_view::npos) {
      pending.append(chunk);
      continue;
    }
    if (pending.empty()) {
      split_dictionary_text(chunk.substr(0, last_lf + 1), terms);
    } else {
      pending.append(chunk.substr(0, last_lf + 1));
      split_dictionary_text(pending, terms);
      pending.clear();
    }
    pending.assign(chunk.substr(last_lf + 1));
  }
  split_dictionary_text(pending, terms);
  return true;
}

}  // namespace veilix
