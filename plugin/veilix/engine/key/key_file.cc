#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace veilix {

namespace {

constexpr size_t HEX_DIGITS = 2 * Secret_key::size;
// The first line and two bytes more: enough to tell a line of exactly 64
// digits from a longer one.
constexpr size_t LINE_BYTES = HEX_DIGITS + 2;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns either `buffer` or a static message.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

std::string quoted_key_path(const std::string &path) {
  std::string text = "'";
  for (unsigned char c : path) {
    if (c >= 0x20 && c != 0x7f) {
      text += static_cast<char>(c);
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", c);
    text += escape;
  }
  return text + "'";
}

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Whether `line` (n bytes read from the start of the file) is 64 hex
 * digits and a line end or the file's end; decodes them into `key`. */
bool decode_first_line(const unsigned char *line, size_t n,
                       unsigned char *key) {
  if (n < HEX_DIGITS) return false;
  const unsigned char *rest = line + HEX_DIGITS;
  const size_t tail = n - HEX_DIGITS;
  const bool ends = tail == 0 || rest[0] == '\n' ||
                    (tail >= 2 && rest[0] == '\r' && rest[1] == '\n');
  if (!ends) return false;
  for (size_t i = 0; i < HEX_DIGITS; ++i)
    if (hex_value(line[i]) < 0) return false;
  for (size_t i = 0; i < Secret_key::size; ++i)
    key[i] = static_cast<unsigned char>(hex_value(line[2 * i]) << 4 |
                                        hex_value(line[2 * i + 1]));
  return true;
}

/* Why the file with status `st` may not hold a key, or "" when it may. */
std::string refusal(const struct stat &st, const std::string &file) {
  if (!S_ISREG(st.st_mode))
    return "the key file " + file + " is not a regular file";
  // Whoever owns the file chooses the key: only the server's own user and
  // root may.
  const uid_t server = ::geteuid();
  if (st.st_uid != server && st.st_uid != 0)
    return "the key file " + file + " is owned by user " +
           std::to_string(st.st_uid) + ", neither the server's user (" +
           std::to_string(server) + ") nor root";
  const mode_t mode = st.st_mode & 07777;
  if ((mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
    return "the key file " + file +
           " is readable or writable by group or others (allow its owner "
           "only: chmod 600)";
  if (mode != 0600 && mode != 0400)
    return "the key file " + file + " has mode " + mode_text(mode) +
           ", not 0600 or 0400 (chmod 600)";
  return "";
}

}  // namespace

bool read_key_file(const std::string &path, unsigned char *key,
                   std::string *why) {
  const std::string file = quoted_key_path(path);
  // The operating system stops a path at its first zero byte, so such a
  // path would open a different file than the one named.
  if (path.find('\0') != std::string::npos) {
    *why = "the key file path " + file + " holds a zero byte";
    return false;
  }
  // A FIFO, a device or a folder, a file of another user or with another
  // mode is refused before it is opened, so that opening it has no effect;
  // the file the path names (through symbolic links) is the one checked.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = "the key file " + file + " cannot be opened: " + error_text(errno);
    return false;
  }
  if (std::string refused = refusal(st, file); !refused.empty()) {
    *why = std::move(refused);
    return false;
  }
  // Not blocking and never the controlling terminal, for a path swapped
  // for something else since the check above. Every check is made again on
  // the opened descriptor, whose file cannot be swapped, before a byte of
  // it is read.
  Descriptor opened{
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (opened.fd < 0) {
    *why = "the key file " + file + " cannot be opened: " + error_text(errno);
    return false;
  }
  if (::fstat(opened.fd, &st) != 0) {
    *why = "the key file " + file + " cannot be read: " + error_text(errno);
    return false;
  }
  if (std::string refused = refusal(st, file); !refused.empty()) {
    *why = std::move(refused);
    return false;
  }

  // The file's bytes go straight to secret memory.
  Secret_page page(LINE_BYTES);
  auto *line = static_cast<unsigned char *>(page.data());
  size_t n = 0;
  int read_error = 0;
  while (n < LINE_BYTES) {
    const ssize_t got = ::read(opened.fd, line + n, LINE_BYTES - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_error = errno;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  const bool ok = read_error == 0 && decode_first_line(line, n, key);
  if (read_error != 0)
    *why =
        "the key file " + file + " cannot be read: " + error_text(read_error);
  else if (!ok)
    *why = "the first line of the key file " + file +
           " is not 64 hexadecimal digits";
  return ok;
}

}  // namespace veilix
