// Key bytes in a real kernel core dump. A child process loads a known key
// through the stand-in host and veilix.so, runs statements and aborts at a
// chosen point, with its core written into the test's folder; the core is
// then searched for every 16-byte window of the key and of the two HMAC
// pads made from it (key XOR 0x36, key XOR 0x5c), and each window found is
// placed by the core's segments and the child's own memory map.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/temp_dir.h"
#include "host/host.h"

namespace {

// Random-looking, so that no window of it occurs by chance. The test holds
// only this text until the child is gone: the raw bytes are decoded after
// the core is written, so that the child's copy of the test's memory holds
// none of them.
constexpr char KEY_HEX[] =
    "8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c";
constexpr size_t WINDOW = 16;

std::string decode_hex(const std::string &hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string first_line(const std::string &path) {
  std::string line;
  std::ifstream in(path);
  std::getline(in, line);
  return line;
}

/* Where the kernel writes the core of process `pid` (its executable named
 * `comm`) whose working folder is `dir`; nullopt with the reason in *why
 * when core_pattern sends it elsewhere or names it in a way the test cannot
 * predict. */
std::optional<std::string> core_path(pid_t pid, const std::string &comm,
                                     const std::string &dir, std::string *why) {
  const std::string pattern = first_line("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|') {
    *why = "core_pattern '" + pattern + "' hands cores to a program";
    return std::nullopt;
  }
  std::string name;
  bool has_pid = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      name += pattern[i];
      continue;
    }
    const char spec = i + 1 < pattern.size() ? pattern[++i] : '\0';
    switch (spec) {
      case '%':
        name += '%';
        break;
      case 'p':
        name += std::to_string(pid), has_pid = true;
        break;
      case 'u':
        name += std::to_string(::getuid());
        break;
      case 'g':
        name += std::to_string(::getgid());
        break;
      case 's':
        name += std::to_string(SIGABRT);
        break;
      case 'e':
        name += comm.substr(0, 15);
        break;
      default:
        *why = "core_pattern '" + pattern + "' uses %" + spec +
               ", which the test cannot predict";
        return std::nullopt;
    }
  }
  if (!has_pid && first_line("/proc/sys/kernel/core_uses_pid") == "1")
    name += "." + std::to_string(pid);
  if (name[0] != '/') return dir + "/" + name;
  // Cores go to a folder of the machine's: only a name the test can be sure
  // is its own child's is taken, and it is removed after reading.
  if (!has_pid) {
    *why = "core_pattern '" + pattern +
           "' writes every core to one shared path without the process id";
    return std::nullopt;
  }
  return name;
}

/* One memory mapping of the child: [low, high) and its name ("[heap]",
 * "[stack]", a file, or "" for anonymous memory). */
struct Mapping {
  uint64_t low, high;
  std::string name;
};

std::vector<Mapping> parse_maps(const std::string &text) {
  std::vector<Mapping> maps;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Mapping m{};
    char dash;
    std::string perms, offset, device, inode;
    fields >> std::hex >> m.low >> dash >> m.high >> perms >> offset >>
        device >> inode;
    std::getline(fields >> std::ws, m.name);
    maps.push_back(m);
  }
  return maps;
}

/* Where the byte at `offset` of the core lies: the mapping's name for a
 * dumped memory segment, "notes" for the register sets and other notes,
 * "headers" otherwise. */
std::string place_of(const std::string &core, uint64_t offset,
                     const std::vector<Mapping> &maps) {
  Elf64_Ehdr header;
  std::memcpy(&header, core.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, core.data() + header.e_phoff + i * sizeof ph, sizeof ph);
    if (offset < ph.p_offset || offset >= ph.p_offset + ph.p_filesz) continue;
    if (ph.p_type == PT_NOTE) return "notes";
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t address = ph.p_vaddr + (offset - ph.p_offset);
    for (const Mapping &m : maps)
      if (address >= m.low && address < m.high)
        return m.name.empty() ? "anonymous memory" : m.name;
    return "unmapped memory";
  }
  return "headers";
}

/* The core's copies of key material: "what at place" for each. */
std::vector<std::pair<std::string, std::string>> key_traces(
    const std::string &core, const std::vector<Mapping> &maps) {
  const std::string key = decode_hex(KEY_HEX);
  struct Material {
    const char *what;
    unsigned char mask;
  } materials[] = {{"key", 0}, {"key XOR ipad", 0x36}, {"key XOR opad", 0x5c}};
  std::vector<std::pair<std::string, std::string>> found;
  for (const Material &m : materials) {
    std::string bytes = key;
    for (char &c : bytes) c = static_cast<char>(c ^ m.mask);
    for (size_t at = 0; at + WINDOW <= bytes.size(); ++at) {
      const char *from = core.data();
      while (const void *hit = ::memmem(from, core.data() + core.size() - from,
                                        bytes.data() + at, WINDOW)) {
        const auto offset =
            static_cast<uint64_t>(static_cast<const char *>(hit) - core.data());
        found.emplace_back(std::string(m.what) + " bytes " +
                               std::to_string(at) + ".." +
                               std::to_string(at + WINDOW - 1),
                           place_of(core, offset, maps));
        from = static_cast<const char *>(hit) + 1;
      }
    }
  }
  return found;
}

/* What a child does before it aborts. */
struct Phase {
  const char *what;
  std::vector<std::string> statements;  // run after the key is loaded
  const char *abort_during;  // a statement aborted at its second row, or null
  std::set<std::string> allowed;  // places where a trace may be
  bool planted;  // the child keeps the key in ordinary memory: must be found
};

/* The key's bytes in ordinary memory, kept by the child of the planted
 * phase. */
std::vector<std::string> planted_copies;

/* Writes /proc/self/maps to `path` without allocating, then aborts. */
[[noreturn]] void dump_maps_and_abort(const char *path) {
  static char buffer[1 << 20];
  size_t n = 0;
  const int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  for (ssize_t got; in >= 0 && n < sizeof buffer &&
                    (got = ::read(in, buffer + n, sizeof buffer - n)) > 0;)
    n += static_cast<size_t>(got);
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0 && ::write(out, buffer, n) != static_cast<ssize_t>(n))
    std::_Exit(20);
  std::abort();
}

[[noreturn]] void fail_child(int code, const std::string &what) {
  std::fprintf(stderr, "child: %s\n", what.c_str());
  std::_Exit(code);
}

/* The child: never returns into the test. */
[[noreturn]] void run_child(const Phase &phase, const std::string &dir,
                            const std::string &key_path) {
  if (::chdir(dir.c_str()) != 0) fail_child(10, "chdir");
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = core.rlim_max;
  if (::setrlimit(RLIMIT_CORE, &core) != 0) fail_child(11, "RLIMIT_CORE");
  const std::string maps = dir + "/maps";
  if (phase.planted) planted_copies.push_back(decode_hex(KEY_HEX));

  quarn::Host_options options;
  options.plugin_dir = QUARN_PLUGIN_DIR;
  quarn::Host host(options);
  auto run = [&](const std::string &sql, const quarn::Statement_sink &sink) {
    for (const quarn::Statement_result &r : host.execute(sql, sink))
      if (!r.ok) fail_child(12, sql + ": " + r.error);
  };
  run("INSTALL PLUGIN veilix SONAME 'veilix.so'", {});
  for (const char *f :
       {"gen_key_load", "gen_key_replace", "gen_key_drop", "gen_key_list",
        "pseudo_email", "pseudo_pan", "pseudo_ssn", "pseudo_us_phone",
        "pseudo_text", "fpe_encrypt", "fpe_decrypt"})
    run(std::string("CREATE FUNCTION ") + f +
            " RETURNS STRING SONAME 'veilix.so'",
        {});
  run("CREATE FUNCTION pseudo_range RETURNS INTEGER SONAME 'veilix.so'", {});
  const quarn::Result_set loaded =
      host.query("SELECT gen_key_load('" + key_path + "', 'k')");
  if (loaded.rows.size() != 1 || loaded.rows[0][0] != "Key load success")
    fail_child(13, "the key did not load");
  for (const std::string &sql : phase.statements) run(sql, {});
  if (phase.abort_during != nullptr) {
    size_t rows = 0;
    quarn::Statement_sink sink;
    sink.on_row = [&](const std::vector<quarn::Cell> &) {
      if (++rows == 2) dump_maps_and_abort(maps.c_str());
    };
    run(phase.abort_during, sink);
    fail_child(14, "the statement ended without a second row");
  }
  dump_maps_and_abort(maps.c_str());
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  return true;
#endif
#endif
  return false;
}

const std::string PSEUDONYMS =
    "SELECT pseudo_email('alice@corp.test', 'k'), pseudo_pan('4111 1111 1111 "
    "1111', 'k'), pseudo_ssn('123-45-6789', 'k'), pseudo_us_phone('+1 212 555 "
    "0100', 'k'), pseudo_range(42, -1000, 1000, 'k'), pseudo_text('Hello, "
    "World 42!', 'k')";
const std::string TOKENS =
    "SELECT fpe_encrypt('4111 1111 1111 1111', 'k'), fpe_decrypt('3480 5050 "
    "4367 0686', 'k', 'tweak') FROM SEQUENCE(3)";
const std::string LIST = "SELECT gen_key_list()";
const std::string REPLACE = "SELECT gen_key_replace('%KEY%', 'k')";

TEST(KeyCore, KeyBytesAreInACoreOnlyWhereTheManualSays) {
  if (sanitized())
    GTEST_SKIP() << "a sanitizer's allocator and shadow memory make the core "
                    "unlike the ordinary build's";
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max == 0)
    GTEST_SKIP() << "the hard RLIMIT_CORE is 0: no core can be written";

  const std::vector<std::string> every_kind = {
      PSEUDONYMS, TOKENS, LIST, REPLACE, PSEUDONYMS, TOKENS, LIST};
  std::vector<std::string> all_then_drop = every_kind;
  all_then_drop.push_back("SELECT gen_key_drop('k')");
  const char *const pseudonym_rows =
      "SELECT pseudo_text('Hello, World 42!', 'k') FROM SEQUENCE(3)";
  const char *const token_rows =
      "SELECT fpe_encrypt('4111 1111 1111 1111', 'k') FROM SEQUENCE(3)";

  // Each phase starts with gen_key_load and ends with the child's abort.
  const Phase phases[] = {
      // The search itself: a copy of the key in ordinary heap memory.
      {"a copy kept in the heap on purpose", {}, nullptr, {"[heap]"}, true},
      {"idle after gen_key_load", {}, nullptr, {}, false},
      {"after a pseudonym statement", {PSEUDONYMS}, nullptr, {}, false},
      {"after a token statement", {TOKENS}, nullptr, {}, false},
      {"after gen_key_list", {LIST}, nullptr, {}, false},
      {"after gen_key_replace", {REPLACE}, nullptr, {}, false},
      {"after gen_key_drop", {"SELECT gen_key_drop('k')"}, nullptr, {}, false},
      {"after UNINSTALL PLUGIN veilix",
       {"UNINSTALL PLUGIN veilix"},
       nullptr,
       {},
       false},
      {"after statements of every kind and a drop",
       all_then_drop,
       nullptr,
       {},
       false},
      {"during a pseudonym statement", every_kind, pseudonym_rows, {}, false},
      // libcrypto's AES key schedule, which holds the key as its first
      // round keys, lives in its cipher context on the heap.
      {"during a token statement", every_kind, token_rows, {"[heap]"}, false},
  };
  for (const Phase &given : phases) {
    Temp_dir dir;
    const std::string key_path =
        dir.write("k.key", std::string(KEY_HEX) + "\n");
    ASSERT_EQ(::chmod(key_path.c_str(), 0600), 0);
    Phase phase = given;
    for (std::string &sql : phase.statements)
      if (size_t at = sql.find("%KEY%"); at != std::string::npos)
        sql.replace(at, 5, key_path);

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_child(phase, dir.path(), key_path);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        << phase.what << ": the child did not abort (status " << status << ")";
    std::string why;
    const std::optional<std::string> path =
        core_path(child, first_line("/proc/self/comm"), dir.path(), &why);
    if (!path) {
      GTEST_SKIP() << why;
    }
    if (!WCOREDUMP(status)) {
      GTEST_SKIP() << "the kernel wrote no core (core_pattern '"
                   << first_line("/proc/sys/kernel/core_pattern") << "')";
    }
    const std::string core = read_file(*path);
    if (path->rfind(dir.path(), 0) != 0) ::unlink(path->c_str());
    ASSERT_GE(core.size(), sizeof(Elf64_Ehdr)) << phase.what << ": " << *path;
    ASSERT_EQ(std::memcmp(core.data(), ELFMAG, SELFMAG), 0) << phase.what;

    const auto traces =
        key_traces(core, parse_maps(read_file(dir.path() + "/maps")));
    for (const auto &[what, place] : traces)
      EXPECT_EQ(phase.allowed.count(place), 1u)
          << phase.what << ": " << what << " in " << place;
    if (phase.planted) {
      EXPECT_FALSE(traces.empty()) << phase.what;
    }
    std::string seen;
    for (const auto &[what, place] : traces)
      seen.append("\n  ").append(what).append(" in ").append(place);
    std::printf("%s: %zu window(s)%s\n", phase.what, traces.size(),
                seen.c_str());
  }
}

}  // namespace
