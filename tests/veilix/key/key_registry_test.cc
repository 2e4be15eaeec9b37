// Key files, the key registry and the memory that holds key bytes. Names
// are per test: the registry is shared by the whole binary.

#include "engine/key/key_registry.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/temp_dir.h"
#include "engine/key/key_check_value.h"
#include "engine/key/key_file.h"

namespace {

using veilix::key_registry;
using veilix::Secret_key;

// Byte i of this key has the value i, so a byte lost, swapped or shifted in decoding shows up in
// has_bytes_0_to_31.
const std::string HEX =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The mode is set by chmod after the write because chmod, unlike the mode given at creation, is
// not cut down by the umask, and because a mode such as 0400 need not allow the write itself. A
// failed chmod throws, since a test of modes that went on with the wrong one would prove nothing.
std::string key_file(const Temp_dir &dir, const std::string &name,
                     const std::string &content, mode_t mode = 0600) {
  std::string path = dir.write(name, content);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod");
  return path;
}

bool has_bytes_0_to_31(const Secret_key &key) {
  for (size_t i = 0; i < Secret_key::size; ++i)
    if (key.bytes()[i] != i) return false;
  return true;
}

/* The VmFlags of the mapping of /proc/self/smaps that holds `address`, or
 * "" when no mapping holds it. */
std::string vm_flags_of(const void *address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t low, high;
    char dash;
    std::istringstream head(line);
    // An entry starts with a header such as "7f00-7f10 r--p 00000000 08:01 12 /lib/x" and goes on
    // with lines such as "VmFlags: rd mr". In a header the first colon stands in the device
    // number, after the first space; in the lines below it, the colon comes before the first
    // space.
    if (head >> std::hex >> low >> dash >> high && dash == '-' &&
        line.find(':') > line.find(' ')) {
      // The end address is already outside the mapping, hence the half-open range. Each header
      // sets `inside` anew, so the flags returned belong to the mapping that holds the address and
      // not to a later one.
      inside = at >= low && at < high;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // The line is returned with its label, so a mapped address gives a non-empty result. The
      // tests below rely on this and read "" as "no longer mapped".
      return line;
    }
  }
  return "";
}

// The first line may end in a line feed, in CR LF or with the file, and both letter cases must
// decode to the same 32 bytes.
TEST(KeyFile, AcceptsSixtyFourHexDigitsOnTheFirstLine) {
  Temp_dir dir;
  std::string upper = HEX;
  for (char &c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char *what;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"line feed", HEX + "\n", 0600},
      {"no line end", HEX, 0600},
      {"CR LF", HEX + "\r\n", 0600},
      {"upper case", upper + "\n", 0600},
      {"more lines", HEX + "\nnot read\n", 0600},
      {"owner read only", HEX + "\n", 0400},
  };
  for (const Case &c : cases) {
    std::string name = std::string("accept ") + c.what;
    std::string why;
    ASSERT_TRUE(
        key_registry().load(key_file(dir, name, c.content, c.mode), name, &why))
        << c.what << ": " << why;
    auto key = key_registry().find(name);
    ASSERT_NE(key, nullptr) << c.what;
    EXPECT_TRUE(has_bytes_0_to_31(*key)) << c.what;
    // Dropping the key frees its name in the shared registry, so the test can also run again in
    // the same process.
    EXPECT_TRUE(key_registry().drop(name)) << c.what;
  }
}

TEST(KeyFile, RefusalsSayWhyAndNeverShowTheKey) {
  Temp_dir dir;
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  const std::string form = "not 64 hexadecimal digits";
  const std::string access = "by group or others";
  // The files are made while the table is built. The expected reason for modes 0200 and 0000 is
  // the mode itself and not a failed open, so these cases do not depend on whether the user
  // running the test could open the file. In the last case the path before the zero byte names a
  // good key file: a loader that passed the path on as a C string would open that file and accept
  // it.
  struct Reject {
    const char *what;
    std::string path;
    std::string reason;
  } rejects[] = {
      {"empty", key_file(dir, "empty", ""), form},
      {"short", key_file(dir, "short", HEX.substr(1) + "\n"), form},
      {"long", key_file(dir, "long", HEX + "0\n"), form},
      {"non-hex digit", key_file(dir, "g", "g" + HEX.substr(1)), form},
      {"blank after", key_file(dir, "blank", HEX + " \n"), form},
      {"blank before", key_file(dir, "lead", " " + HEX), form},
      {"lone CR", key_file(dir, "cr", HEX + "\r"), form},
      {"second line", key_file(dir, "second", "\n" + HEX), form},
      {"group may read", key_file(dir, "g+r", HEX, 0640), access},
      {"others may read", key_file(dir, "o+r", HEX, 0604), access},
      {"group may write", key_file(dir, "g+w", HEX, 0620), access},
      {"others may write", key_file(dir, "o+w", HEX, 0602), access},
      {"group may execute", key_file(dir, "g+x", HEX, 0610), "mode 0610"},
      {"owner may execute", key_file(dir, "u+x", HEX, 0700), "mode 0700"},
      {"owner may only write", key_file(dir, "w", HEX, 0200), "mode 0200"},
      {"no permission at all", key_file(dir, "none", HEX, 0000), "mode 0000"},
      {"set-user-ID", key_file(dir, "suid", HEX, 04600), "mode 4600"},
      {"set-group-ID", key_file(dir, "sgid", HEX, 02400), "mode 2400"},
      {"sticky", key_file(dir, "sticky", HEX, 01600), "mode 1600"},
      {"missing", dir.path() + "/absent", "cannot be opened"},
      {"a folder", dir.path(), "not a regular file"},
      {"a FIFO", dir.path() + "/fifo", "not a regular file"},
      {"a device", "/dev/null", "not a regular file"},
      {"zero byte in path", key_file(dir, "nul", HEX) + std::string("\0x", 2),
       "zero byte"},
  };
  for (const Reject &r : rejects) {
    std::string name = std::string("reject ") + r.what;
    std::string why;
    EXPECT_FALSE(key_registry().load(r.path, name, &why)) << r.what;
    // The reason is matched as a part of the message, because the message also holds the path,
    // which differs from run to run.
    EXPECT_NE(why.find(r.reason), std::string::npos) << r.what << ": " << why;
    EXPECT_NE(why.find(veilix::quoted_key_path(r.path)), std::string::npos)
        << r.what << ": the reason does not name the file: " << why;
    // The first eight digits, "00010203", stand for the whole key: a message that quoted the
    // file's first line would contain them.
    EXPECT_EQ(why.find(HEX.substr(0, 8)), std::string::npos) << r.what;
    EXPECT_EQ(key_registry().find(name), nullptr) << r.what;
  }
}

TEST(KeyFile, PathIsShownQuotedWithControlBytesEscaped) {
  EXPECT_EQ(veilix::quoted_key_path("/secure/k"), "'/secure/k'");
  // The explicit length of 8 keeps the zero byte inside the string. The bytes 00, 0a and 7f become
  // a backslash, an x and two hex digits, while c3 a9, a UTF-8 letter, passes through unchanged.
  EXPECT_EQ(veilix::quoted_key_path(std::string("/a\0b\n\x7f\xc3\xa9", 8)),
            "'/a\\x00b\\x0a\\x7f\xc3\xa9'");
}

// Without root, chown to another user fails, so the test is skipped there rather than failed.
TEST(KeyFile, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  Temp_dir dir;
  const std::string path = key_file(dir, "nobody", HEX);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_FALSE(key_registry().load(path, "of nobody", &why));
  EXPECT_EQ(why, "the key file '" + path +
                     "' is owned by user 65534, neither the server's user "
                     "(0) nor root");
  EXPECT_EQ(key_registry().find("of nobody"), nullptr);
  // Root's own file, and a file given back to root, load.
  ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);
  // The file's group is still 65534 here, so with mode 0600 a foreign group is no ground for
  // refusal.
  EXPECT_TRUE(key_registry().load(path, "of nobody", &why)) << why;
  EXPECT_TRUE(key_registry().drop("of nobody"));
}

// On Linux a symbolic link has mode 0777 of its own. Judging the link itself would refuse both
// cases, so the accepted one shows that the target's mode counts.
TEST(KeyFile, ASymbolicLinkIsJudgedByTheFileItNames) {
  Temp_dir dir;
  const std::string good = key_file(dir, "good", HEX);
  const std::string open = key_file(dir, "open", HEX, 0644);
  ASSERT_EQ(::symlink(good.c_str(), (dir.path() + "/to-good").c_str()), 0);
  ASSERT_EQ(::symlink(open.c_str(), (dir.path() + "/to-open").c_str()), 0);
  std::string why;
  EXPECT_TRUE(key_registry().load(dir.path() + "/to-good", "linked", &why))
      << why;
  // The name must be free again, or the next load would be refused as "already loaded" before the
  // mode of the target is looked at.
  EXPECT_TRUE(key_registry().drop("linked"));
  EXPECT_FALSE(key_registry().load(dir.path() + "/to-open", "linked", &why));
  EXPECT_NE(why.find("by group or others"), std::string::npos) << why;
}

TEST(KeyFile, AFifoOrAFileOfAnotherModeIsNeverOpened) {
  Temp_dir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string open = key_file(dir, "open", HEX, 0640);
  // With IN_NONBLOCK a read from an empty queue returns -1 at once; a blocking read would hang in
  // just the case that the test hopes for.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  // The watches are added after key_file has written the file, so the test's own opening of it is
  // not in the queue.
  ASSERT_GE(::inotify_add_watch(watch, open.c_str(), IN_OPEN), 0);
  std::string why;
  EXPECT_FALSE(key_registry().load(fifo, "never opened", &why));
  EXPECT_FALSE(key_registry().load(open, "never opened", &why));
  // inotify queues an open's event before the open returns.
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a file was opened";
  ::close(watch);
}

TEST(KeyRegistry, TakenNameIsRefusedWithoutOpeningTheFile) {
  Temp_dir dir;
  std::string why;
  ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), "taken", &why));
  auto first = key_registry().find("taken");
  // The path does not exist, so "already loaded" as the reason, and not "cannot be opened", shows
  // that the name is checked before the file is touched.
  EXPECT_FALSE(key_registry().load(dir.path() + "/absent", "taken", &why));
  EXPECT_NE(why.find("already loaded"), std::string::npos) << why;
  EXPECT_EQ(key_registry().find("taken"), first);
  // Names are compared with their case: "Taken" is not "taken".
  EXPECT_FALSE(key_registry().find("Taken"));
  EXPECT_TRUE(key_registry().drop("taken"));
  EXPECT_FALSE(key_registry().drop("taken"));
  EXPECT_TRUE(key_registry().load(key_file(dir, "k2", HEX), "taken", &why));
  EXPECT_TRUE(key_registry().drop("taken"));
}

TEST(KeyRegistry, DropKeepsTheKeyOfAHolderUntilItLetsGo) {
  Temp_dir dir;
  std::string why;
  ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), "held", &why));
  std::shared_ptr<const Secret_key> held = key_registry().find("held");
  // The address is kept as a plain pointer because a second shared_ptr would itself hold the key.
  // After the reset it is compared with address ranges and not read through.
  const void *page = held->bytes();
  ASSERT_TRUE(key_registry().drop("held"));
  EXPECT_EQ(key_registry().find("held"), nullptr);
  EXPECT_TRUE(has_bytes_0_to_31(*held));
  EXPECT_NE(vm_flags_of(page), "");
  held.reset();
  // The address must have left the process's mappings altogether. A key in ordinary heap memory
  // would usually stay mapped after it was freed.
  EXPECT_EQ(vm_flags_of(page), "") << "the key's page outlived its last holder";
}

TEST(KeyRegistry, ClearLetsGoOfEveryKey) {
  Temp_dir dir;
  std::string why;
  ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), "clear-a", &why));
  ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), "clear-b", &why));
  // This empties the registry that the whole binary shares, so no test may count on a key left
  // behind by another one.
  key_registry().clear();
  EXPECT_EQ(key_registry().find("clear-a"), nullptr);
  EXPECT_EQ(key_registry().find("clear-b"), nullptr);
}

TEST(KeyRegistry, ReplaceSwapsTheKeyWhileHoldersKeepTheOldOne) {
  Temp_dir dir;
  std::string why;
  const std::string ff(64, 'f');
  ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), "swapped", &why));
  std::shared_ptr<const Secret_key> old = key_registry().find("swapped");
  const void *old_page = old->bytes();
  ASSERT_TRUE(key_registry().replace(key_file(dir, "ff", ff), "swapped", &why))
      << why;
  std::shared_ptr<const Secret_key> now = key_registry().find("swapped");
  // The replacement is a new object under the old name. Writing the new bytes into the old object
  // would change the key under those who hold it.
  ASSERT_NE(now, old);
  EXPECT_EQ(now->bytes()[0], 0xff);
  EXPECT_EQ(now->bytes()[Secret_key::size - 1], 0xff);
  EXPECT_TRUE(has_bytes_0_to_31(*old)) << "a holder keeps the key it took";
  // The registry let go of the old key at the replace, so `old` is its last holder and the page
  // must go with it.
  old.reset();
  EXPECT_EQ(vm_flags_of(old_page), "") << "the old key outlived its holder";
  EXPECT_TRUE(key_registry().drop("swapped"));
}

TEST(KeyRegistry, ReplaceRefusalsLeaveTheLoadedKey) {
  Temp_dir dir;
  std::string why;
  ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), "kept", &why));
  // Holding the pointer lets the loop compare identity: a key reloaded with equal bytes would be a
  // different object and fail the check.
  const auto loaded = key_registry().find("kept");
  struct Reject {
    const char *what;
    std::string path, name, reason;
  } rejects[] = {
      // A name that is not loaded is refused before the file is opened: the
      // missing file is not what the reason names.
      {"name not loaded", dir.path() + "/absent", "never loaded",
       "no key named 'never loaded' is loaded"},
      {"missing file", dir.path() + "/absent", "kept", "cannot be opened"},
      {"short key", key_file(dir, "short", HEX.substr(2)), "kept",
       "not 64 hexadecimal digits"},
      {"others may read", key_file(dir, "o+r", HEX, 0604), "kept",
       "by group or others"},
      {"a folder", dir.path(), "kept", "not a regular file"},
  };
  for (const Reject &r : rejects) {
    // Without this, a refusal that set no reason could pass on the text of the case before.
    why.clear();
    EXPECT_FALSE(key_registry().replace(r.path, r.name, &why)) << r.what;
    EXPECT_NE(why.find(r.reason), std::string::npos) << r.what << ": " << why;
    EXPECT_EQ(key_registry().find("kept"), loaded) << r.what;
  }
  EXPECT_EQ(key_registry().find("never loaded"), nullptr);
  EXPECT_TRUE(key_registry().drop("kept"));
}

TEST(KeyRegistry, SizeAndKeysFollowLoadsAndDrops) {
  Temp_dir dir;
  std::string why;
  // The counts below are absolute, so keys left by other tests must go first.
  key_registry().clear();
  EXPECT_EQ(key_registry().size(), 0u);
  EXPECT_TRUE(key_registry().keys().empty());
  // Byte-wise order: upper case before lower case, a prefix first.
  for (const char *name : {"b", "a", "B", "ab"})
    ASSERT_TRUE(key_registry().load(key_file(dir, "k", HEX), name, &why));
  EXPECT_EQ(key_registry().size(), 4u);
  std::vector<std::string> names;
  for (const auto &[name, key] : key_registry().keys()) {
    names.push_back(name);
    EXPECT_EQ(key, key_registry().find(name)) << name;
  }
  // The names were loaded as b, a, B, ab. In bytes B is 0x42 and a is 0x61, which gives B, a, ab,
  // b.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
  ASSERT_TRUE(key_registry().drop("a"));
  EXPECT_EQ(key_registry().size(), 3u);
  key_registry().clear();
  EXPECT_EQ(key_registry().size(), 0u);
}

// The value is the first four bytes of the HMAC-SHA-256 as eight hex digits. Two of them, 3cf35b4d
// and 8788bdb8, also appear in the gen_key_list test for the same keys.
TEST(KeyCheckValue, IsTheStartOfTheKeyedHashOfItsLabel) {
  // Made with: printf %s 'veilix key check value' |
  //   openssl dgst -sha256 -mac HMAC -macopt hexkey:KEY
  struct Case {
    std::string hex;
    const char *want;
  } cases[] = {
      {HEX, "3cf35b4d"},
      {std::string(64, '0'), "78d07a5d"},
      {std::string(64, 'f'), "bdf3c8ac"},
      {"8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c",
       "8788bdb8"},
  };
  // The label is the hashed message, so any change to it changes the check value of every key.
  EXPECT_EQ(veilix::KEY_CHECK_LABEL, "veilix key check value");
  for (const Case &c : cases) {
    unsigned char bytes[Secret_key::size];
    // Digits 2i and 2i+1 make byte i: for i = 10 in HEX they are "0a", which gives 10.
    for (size_t i = 0; i < Secret_key::size; ++i)
      bytes[i] =
          static_cast<unsigned char>(std::stoi(c.hex.substr(2 * i, 2), 0, 16));
    EXPECT_EQ(veilix::key_check_value(Secret_key(bytes)), c.want) << c.hex;
  }
}

TEST(SecretKey, BytesLiveOnAPageExcludedFromCoreDumps) {
  unsigned char bytes[Secret_key::size] = {};
  Secret_key key(bytes);
  std::string flags = vm_flags_of(key.bytes());
  // "dd" is the flag that the kernel shows for a mapping marked with MADV_DONTDUMP. Flags are two
  // letters with a space between them, so the leading space makes the match begin at a flag.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
}

}  // namespace
