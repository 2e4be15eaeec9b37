#include "option_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "text.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string octal_mode(mode_t bits) {
  std::string mode = "0000";
  bits &= 07777;
  for (unsigned i = 4; i-- > 0; bits >>= 3)
    mode[i] = static_cast<char>('0' + (bits & 7));
  return mode;
}

std::string user_name_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr)
    return "'" + std::string(found->pw_name) + "' (uid " + std::to_string(uid) +
           ")";
  return "uid " + std::to_string(uid);
}

// The folders that lead to `file` (each one up to the root), with a refusal
// in `error` for the first that group or others may write without the
// sticky bit.
bool safe_folders(const std::string &named, const fs::path &file,
                  std::string &error) {
  for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      error = "can't check the folder '" + folder.string() + "' of " + named +
              ": " + error_text(errno);
      return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        (st.st_mode & S_ISVTX) == 0) {
      error = named + " is refused: its folder '" + folder.string() +
              "' may be written by group or others (mode " +
              octal_mode(st.st_mode) +
              ", no sticky bit), who could put another file in its place";
      return false;
    }
    if (folder == folder.parent_path() || folder.empty()) return true;
  }
}

// The file's bytes, read through one descriptor so that the owner and mode
// checked are those of the file read.
bool read_private_file(const std::string &path, std::string &content,
                       std::string &error, bool &missing) {
  const std::string named = "option file '" + path + "'";
  // O_NONBLOCK: a FIFO is refused below instead of waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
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
    error = named + " is refused: group or others may read or write it (mode " +
            octal_mode(st.st_mode) + "); make it private with chmod 600";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    error = named + " is refused: it is owned by " + user_name_of(st.st_uid) +
            ", not by the user running quarn-host or by root";
    return false;
  }
  // The folders of the path as given (where a symbolic link may be
  // replaced) and of the real path (where the file may be).
  std::error_code failed;
  fs::path given = fs::absolute(path, failed);
  fs::path real = failed ? fs::path() : fs::canonical(path, failed);
  if (failed) {
    error = "can't check the path of " + named + ": " + failed.message();
    return false;
  }
  if (!safe_folders(named, given, error) || !safe_folders(named, real, error))
    return false;
  struct stat at_real {};
  if (::stat(real.c_str(), &at_real) != 0 || at_real.st_dev != st.st_dev ||
      at_real.st_ino != st.st_ino) {
    error = named + " is refused: it was replaced while it was being checked";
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
                      std::map<std::string, std::string> &origins,
                      std::string &error, bool if_present) {
  Wiped_text content;
  bool missing = false;
  if (!read_private_file(path, content.text, error, missing)) {
    if (missing && if_present) {
      error.clear();
      return true;
    }
    return false;
  }
  // Views into `content`: nothing is added to `options` before every line
  // has been read.
  struct Line {
    std::string_view name, value;
    int number;
  };
  std::vector<Line> read;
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
    read.push_back(Line{name, value, number});
  }
  for (const Line &l : read) {
    options[std::string(l.name)] = std::string(l.value);
    origins[std::string(l.name)] =
        "option file '" + path + "', line " + std::to_string(l.number);
  }
  return true;
}

std::vector<std::string> default_option_files(const std::string &system_file) {
  std::vector<std::string> files{system_file};
  std::string home;
  if (const char *h = std::getenv("HOME"); h != nullptr) home = h;
  if (home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) ==
            0 &&
        found != nullptr && found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  if (!home.empty()) files.push_back(home + "/.quarn-host.cnf");
  return files;
}

}  // namespace quarn
