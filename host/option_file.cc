#include "option_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "text.h"

namespace quarn {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The file's bytes, read through one descriptor so that the mode checked is
// the mode of the file read.
bool read_private_file(const std::string &path, std::string &content,
                       std::string &error) {
  const std::string named = "option file '" + path + "'";
  // O_NONBLOCK: a FIFO is refused below instead of waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "can't read " + named + ": " + error_text(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "can't read " + named + ": " + error_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "can't read " + named + ": not a regular file";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    std::string mode = "0000";
    for (unsigned bits = st.st_mode & 07777, i = 4; i-- > 0; bits >>= 3)
      mode[i] = static_cast<char>('0' + (bits & 7));
    error = named + " is refused: group or others may read or write it (mode " +
            mode + "); make it private with chmod 600";
    return false;
  }
  // Room for the whole file at once: each buffer a growing string leaves
  // behind would keep a copy of what was read.
  content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char chunk[4096];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "can't read " + named + ": " + error_text(errno);
      explicit_bzero(chunk, sizeof chunk);
      return false;
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  explicit_bzero(chunk, sizeof chunk);
  return true;
}

// Wipes a text holding secret bytes before its memory is given back.
struct Wiped_text {
  std::string text;
  Wiped_text() = default;
  Wiped_text(const Wiped_text &) = delete;
  Wiped_text &operator=(const Wiped_text &) = delete;
  ~Wiped_text() { explicit_bzero(text.data(), text.size()); }
};

}  // namespace

bool read_option_file(const std::string &path,
                      std::map<std::string, std::string> &options,
                      std::string &error) {
  Wiped_text content;
  if (!read_private_file(path, content.text, error)) return false;
  // Views into `content`: nothing is added to `options` before every line
  // has been read.
  std::vector<std::pair<std::string_view, std::string_view>> read;
  std::string_view rest = content.text;
  for (int number = 1; !rest.empty(); ++number) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string_view body = trimmed(line);
    if (body.empty() || body.front() == '#') continue;
    std::size_t eq = line.find('=');
    std::string_view name =
        trimmed(line.substr(0, eq == std::string_view::npos ? 0 : eq));
    if (eq == std::string_view::npos || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos) {
      // The line is not shown: it may be a password without its name.
      error = "option file '" + path + "', line " + std::to_string(number) +
              ": expected NAME = VALUE, a comment (#) or a blank line";
      return false;
    }
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    read.emplace_back(name, value);
  }
  for (const auto &[name, value] : read)
    options[std::string(name)] = std::string(value);
  return true;
}

bool names_a_secret(std::string_view name) {
  std::string n = lower(name);
  auto ends_with = [&](std::string_view suffix) {
    return n.size() > suffix.size() &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with("_pwd") || ends_with("_password");
}

}  // namespace quarn
