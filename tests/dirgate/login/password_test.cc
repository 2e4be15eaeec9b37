// The password a login proves is the whole password the client sent: long
// passwords are bound at their full length (a wrong one that shares a long
// head with the right one is refused), and a packet that holds bytes after
// the zero ending the password is refused before any directory operation.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "directory_suite.h"
#include "login_host.h"
#include "test_directory.h"

namespace {

const std::string BASE = "ou=Passwords," + Test_directory::base_dn();

/* The password of user `long<size>`: `size` bytes of a repeating pattern,
 * so that a prefix of one user's password is not another's. */
std::string long_password(std::size_t size) {
  static const std::string pattern = "Tr0ub4dor&3-correct-horse-";
  std::string password;
  while (password.size() < size) password += pattern;
  password.resize(size);
  return password;
}

/* `password` with its last byte changed. */
std::string last_byte_changed(std::string password) {
  password.back() = password.back() == 'x' ? 'y' : 'x';
  return password;
}

const std::size_t SIZES[] = {1023, 1024, 1500, 65000};

class Password : public Directory_suite {
 protected:
  static void SetUpTestSuite() {
    std::string ldif = testing::TempDir() + "/dirgate_passwords.ldif";
    {
      std::ofstream out(ldif);
      out << "dn: " << BASE << "\nobjectClass: organizationalUnit\n"
          << "ou: Passwords\n\n";
      for (std::size_t size : SIZES)
        out << "dn: uid=long" << size << "," << BASE
            << "\nobjectClass: inetOrgPerson\nuid: long" << size << "\ncn: long"
            << size << "\nsn: long\nuserPassword: " << long_password(size)
            << "\n\n";
      out << "dn: uid=alice," << BASE
          << "\nobjectClass: inetOrgPerson\nuid: alice\ncn: alice\nsn: a\n"
          << "userPassword: alice-pw\n\n";
    }
    Test_directory_options options;
    options.name = "dirgate_password";
    options.default_data = true;
    options.ldif_files = {ldif};
    start_directory(std::move(options));
  }

  void SetUp() override {
    Directory_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plugin.set_startup_options(directory_options(BASE, true));
    plugin.set_startup_option("log_status", "6");
    plugin.set_startup_option("init_pool_size", "1");
    plugin.set_startup_option("group_search_attr", "");
  }
  void TearDown() override { plugin.stop(); }

  Login_host plugin;
};

TEST_F(Password, IsProvedAtItsWholeLength) {
  ASSERT_TRUE(plugin.start());
  struct Case {
    std::string what;
    std::string user;
    std::string password;
    bool accepted;
  };
  std::vector<Case> cases;
  for (std::size_t size : SIZES) {
    std::string user = "long" + std::to_string(size);
    std::string right = long_password(size);
    cases.push_back({user + ", right", user, right, true});
    cases.push_back(
        {user + ", last byte wrong", user, last_byte_changed(right), false});
    cases.push_back(
        {user + ", one byte short", user, right.substr(0, size - 1), false});
    cases.push_back({user + ", more after it", user, right + "junk", false});
  }
  // A 1,500-byte password is no 1,023-byte one with a tail.
  cases.push_back({"long1023 with long1500's password", "long1023",
                   long_password(1500), false});
  cases.push_back({"long1500 with long1023's password", "long1500",
                   long_password(1023), false});
  cases.push_back({"empty password", "alice", "", false});
  cases.push_back({"short password", "alice", "alice-pw", true});
  for (const Case &c : cases) {
    plugin.create_account(c.user, "");
    EXPECT_EQ(plugin.login(c.user, c.password).accepted, c.accepted) << c.what;
  }
}

TEST_F(Password, PacketWithBytesAfterItsEndIsRefusedBeforeTheDirectory) {
  ASSERT_TRUE(plugin.start());
  plugin.create_account("alice", "");
  const std::string malformed[] = {
      std::string("alice-pw\0junk", 13),
      std::string("alice-pw\0", 9),  // the host adds one more zero
      std::string("\0alice-pw", 9),
  };
  for (const std::string &packet : malformed) {
    plugin.clear_log();
    EXPECT_FALSE(plugin.login("alice", packet).accepted) << packet.size();
    bool said_malformed = false;
    for (const std::string &text : plugin.texts(11252))
      if (text.find("bytes after the zero byte that ends the password") !=
          std::string::npos)
        said_malformed = true;
    EXPECT_TRUE(said_malformed) << packet.size();
    // No bind (11764) and no search (11757) was made for it.
    EXPECT_EQ(plugin.count(11764), 0) << packet.size();
    EXPECT_EQ(plugin.count(11757), 0) << packet.size();
  }
  EXPECT_TRUE(plugin.login("alice", "alice-pw").accepted);
}

}  // namespace
