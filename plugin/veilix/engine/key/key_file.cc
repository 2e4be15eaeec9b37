#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veilix {

namespace {

constexpr size_t HEX_DIGITS = 2 * Secret_key::size;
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

}  // namespace

bool read_key_file(const std::string &path, unsigned char *key,
                   std::string *why) {
  // The operating system stops a path at its first zero byte, so such a
  // path would open a different file than the one named.
  if (path.find('\0') != std::string::npos) {
    *why = "the key file path holds a zero byte";
    return false;
  }
  // Not blocking, so that a FIFO without a writer cannot hold the caller;
  // the checks below are made on the opened descriptor, so the path cannot
  // be swapped for another file in between.
  Descriptor file{
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    *why = std::string("the key file cannot be opened: ") + error_text(errno);
    return false;
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the key file is not a regular file";
    return false;
  }
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    *why =
        "the key file is readable or writable by group or others (allow its "
        "owner only: chmod 600)";
    return false;
  }

  // The first line and two bytes more (enough to tell a line of exactly 64
  // digits from a longer one), read straight into secret memory.
  Secret_page page(LINE_BYTES);
  auto *line = static_cast<unsigned char *>(page.data());
  size_t n = 0;
  int read_error = 0;
  while (n < LINE_BYTES) {
    const ssize_t got = ::read(file.fd, line + n, LINE_BYTES - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_error = errno;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  const bool ok = read_error == 0 && decode_first_line(line, n, key);
  if (read_error != 0)
    *why =
        std::string("the key file cannot be read: ") + error_text(read_error);
  else if (!ok)
    *why = "the first line of the key file is not 64 hexadecimal digits";
  return ok;
}

}  // namespace veilix
