// mask_email, mask_phone and mask_ipv4 through the stand-in host's SQL.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql_session.h"

namespace veilix_test {
namespace {

// Compares the masked text of each call with an exact expected value, one SELECT per case. The
// cases sit in tables that the fixture's helper runs through a single SQL session, with no keys
// loaded, since none of these functions takes one. Input that cannot be masked field by field has
// its own rule for each function: an email without the right shape is masked whole, a phone text
// with few digits is returned as it is, and a malformed IPv4 address gives NULL.
struct Case {
  const char *call;
  std::optional<std::string> want;  // nullopt: NULL
};

class PartialMaskTest : public ::testing::Test {
 protected:
  void expect_all(std::initializer_list<Case> cases) {
    // The expectation is not fatal, so one wrong case does not hide those after it. An empty
    // string and NULL compare as different, which the cases for '' and NULL rely on.
    for (const Case &c : cases)
      EXPECT_EQ(sql_.one(std::string("SELECT ") + c.call), c.want) << c.call;
  }
  Sql_session sql_{{"mask_email", "mask_phone", "mask_ipv4"}, {}};
};

TEST_F(PartialMaskTest, EmailKeepsFirstCharactersAndTheLastLabel) {
  // The domain keeps its first character and its last label, and dots in between are masked too:
  // "mail.example.co" has 15 characters and becomes m and 14 stars.
  expect_all({
      {"mask_email('john.smith@example.com')", "j*********@e******.com"},
      {"mask_email('a@b.c')", "a@b.c"},
      {"mask_email('ops@mail.example.co.uk')", "o**@m**************.uk"},
      // Characters, not bytes, in UTF-8: one '*' for 'ü'.
      {"mask_email(_utf8mb4'j\xc3\xbcrgen@b\xc3\xbc"
       "cher.de')",
       "j*****@b*****.de"},
      {"mask_email(_utf8mb4'\xc3\xa9lise@x.org')", "\xc3\xa9****@x.org"},
      // In latin1 every byte is a character.
      {"mask_email(_latin1'\xfc@ab.de')", "\xfc@a*.de"},
      // Not an address: every character masked.
      {"mask_email('not an address')", "**************"},
      {"mask_email('@example.com')", "************"},
      {"mask_email('a@b@c.com')", "*********"},
      {"mask_email('john@localhost')", "**************"},
      {"mask_email('john@example.')", "*************"},
      {"mask_email(_utf8mb4'\xc3\xbc\xc3\xbc')", "**"},
      {"mask_email('')", ""},
      {"mask_email(NULL)", std::nullopt},
  });
  // The result must carry the character set of its argument, otherwise the single latin1 bytes
  // above would be read wrongly.
  EXPECT_EQ(sql_.one("SELECT charset(mask_email(_latin1'a@b.c'))"), "latin1");
}

TEST_F(PartialMaskTest, PhoneKeepsTheLastFourDigitsAndEverySeparator) {
  // Only digits count towards the four that stay: "0049 30 1234567" has 13, so the first nine
  // become X. Letters and separators pass through, and a text with four digits or fewer is
  // unchanged.
  expect_all({
      {"mask_phone('+1 (212) 555-0100')", "+X (XXX) XXX-0100"},
      {"mask_phone('0049 30 1234567')", "XXXX XX XXX4567"},
      {"mask_phone('1234')", "1234"},
      {"mask_phone('ext. 12')", "ext. 12"},
      {"mask_phone('12345')", "X2345"},
      {"mask_phone('')", ""},
      {"mask_phone(NULL)", std::nullopt},
  });
}

TEST_F(PartialMaskTest, Ipv4KeepsItsLeadingBits) {
  // Without a second argument 24 bits are kept. A length inside an octet clears only its low bits:
  // with 20 bits the third octet keeps its top four, so 17 (00010001) becomes 16. Lengths outside
  // 0 to 32 give NULL.
  expect_all({
      {"mask_ipv4('192.168.17.42')", "192.168.17.0"},
      {"mask_ipv4('192.168.17.42', 16)", "192.168.0.0"},
      {"mask_ipv4('192.168.17.42', 20)", "192.168.16.0"},
      {"mask_ipv4('255.255.255.255', 0)", "0.0.0.0"},
      {"mask_ipv4('255.255.255.255', 32)", "255.255.255.255"},
      {"mask_ipv4('10.1.2.3', 31)", "10.1.2.2"},
      {"mask_ipv4('192.168.17.42', 33)", std::nullopt},
      {"mask_ipv4('192.168.17.42', -1)", std::nullopt},
      {"mask_ipv4(NULL)", std::nullopt},
  });
  // Only four decimal octets of 0..255 without leading zeros are an
  // address (a leading zero reads as octal elsewhere).
  for (const char *text : {"10.0.0.256", "10.0.0", "10.0.0.1.", "10.0.0.1.2",
                           "010.0.0.1", "10.0.0.-1", " 10.0.0.1", "10.0.0.1 ",
                           "1a.0.0.1", "", "1000.0.0.1", "10..0.1"})
    EXPECT_EQ(sql_.one(std::string("SELECT mask_ipv4('") + text + "')"),
              std::nullopt)
        << text;
}

// These calls must fail as statements, unlike an address or prefix length with a bad value, which
// gives NULL.
TEST_F(PartialMaskTest, ArgumentsAreCheckedAtTheStart) {
  struct Reject {
    const char *call;
    const char *message;
  };
  for (const Reject &r : {
           Reject{"mask_email(1)", "MASK_EMAIL: Error: Argument type mismatch"},
           Reject{"mask_email('a', 'b')",
                  "MASK_EMAIL: Error: Too many arguments"},
           Reject{"mask_phone()",
                  "MASK_PHONE: Error: Missing required arguments"},
           Reject{"mask_ipv4('1.2.3.4', '8')",
                  "MASK_IPV4: Error: Argument type mismatch"},
       })
    EXPECT_NE(sql_.error_of(std::string("SELECT ") + r.call).find(r.message),
              std::string::npos)
        << r.call;
}

}  // namespace
}  // namespace veilix_test
