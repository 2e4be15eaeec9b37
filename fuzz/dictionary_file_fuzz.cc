/* Fuzzes the dictionary file reader.
 *
 * Input: the bytes of a dictionary file. They are split in memory and, the
 * same bytes written to a temporary file, read through the file path; both
 * must give the same terms, and those must be exactly the distinct non-empty
 * lines of the input (a line ends at a line feed, and a carriage return
 * right before it belongs to the line end). Hence no term is empty, none
 * holds a line feed, none ends in a carriage return that stood before a line
 * feed, and the terms are distinct and in byte-wise order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "engine/dictionary/dictionary_file.h"

namespace {

std::string g_path;

// The terms as the format defines them, by the plainest possible reading.
std::set<std::string> reference_terms(std::string_view text) {
  std::set<std::string> terms;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    std::string line(text.substr(start, lf == std::string_view::npos
                                            ? std::string_view::npos
                                            : lf - start));
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty()) terms.insert(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return terms;
}

bool bytewise_less(const std::string &a, const std::string &b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

void check_terms(const std::set<std::string> &terms) {
  const std::string *previous = nullptr;
  for (const std::string &term : terms) {
    FUZZ_CHECK(!term.empty());
    FUZZ_CHECK(term.find('\n') == std::string::npos);
    if (previous != nullptr) FUZZ_CHECK(bytewise_less(*previous, term));
    previous = &term;
  }
}

void write_file(const uint8_t *data, size_t size) {
  const int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void remove_file() { unlink(g_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir && *dir ? dir : "/tmp") + "/fuzz-dictionary-XXXXXX";
  const int fd = mkstemp(pattern.data());
  FUZZ_CHECK(fd >= 0);
  close(fd);
  g_path = pattern;
  std::atexit(remove_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const std::set<std::string> want = reference_terms(text);

  std::set<std::string> split;
  veilix::split_dictionary_text(text, split);
  check_terms(split);
  FUZZ_CHECK(split == want);

  // Terms are added to what the set already holds.
  std::set<std::string> merged = {std::string("\xff\xff seed")};
  veilix::split_dictionary_text(text, merged);
  FUZZ_CHECK(merged.size() ==
             want.size() + (want.count("\xff\xff seed") ? 0 : 1));

  write_file(data, size);
  std::set<std::string> read;
  FUZZ_CHECK(veilix::read_dictionary_file(g_path, read));
  FUZZ_CHECK(read == want);
  return 0;
}
