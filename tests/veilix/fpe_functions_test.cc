// fpe_encrypt, fpe_decrypt and their text forms through the stand-in
// host's SQL, with veilix.so loaded the way the host loads it, on constants
// and on CSV columns. The key of the published AES-256 FF1 samples ties the
// functions to the standard's tokens; the text forms are checked against
// FF1 written independently (ff1_reference.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ff1_reference.h"
#include "host/host.h"
#include "sql_session.h"

namespace {

using quarn::Cell;
using ::testing::HasSubstr;

// The key of samples 7 to 9 in ff1_test.cc, which is why their tokens can be expected here.
const char SAMPLE_KEY[] =
    "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F7F036D6F04FC6A94";
// A second key of the same length, for tests where the key makes the difference.
const char OTHER_KEY[] =
    "8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c";
// Compared as a whole entry of the warnings list, so number and wording both have to match.
const char ACCESS_DENIED[] =
    "Warning 1227 Access denied; you need (at least one of) the SUPER "
    "privilege(s) for this operation";

// Leaves the digits in their order without the separators: "012-345-6789" gives "0123456789".
std::string digits_of(const std::string &text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

/* The text with every digit replaced by 'd'. */
std::string shape_of(const std::string &text) {
  // Two texts with equal shapes have digits in the same places and the same bytes everywhere else,
  // so one comparison checks the whole layout.
  std::string out = text;
  for (char &c : out)
    if (c >= '0' && c <= '9') c = 'd';
  return out;
}

// The session is given the names of the SQL functions under test. GoogleTest builds a fresh
// fixture for each test, so both keys are loaded again before each body, 'k' for SAMPLE_KEY and
// 'j' for OTHER_KEY.
class FpeFunctionsTest : public ::testing::Test,
                         public veilix_test::Sql_session {
 protected:
  FpeFunctionsTest()
      : Sql_session({"fpe_encrypt", "fpe_decrypt", "fpe_encrypt_text",
                     "fpe_decrypt_text"},
                    {}) {
    load_key(SAMPLE_KEY, "k");
    load_key(OTHER_KEY, "j");
  }
};

TEST_F(FpeFunctionsTest, TokensAreThoseOfTheStandardWithTheTextsShapeKept) {
  // Samples 7 and 8: AES-256, radix 10, no tweak and the tweak "9876543210".
  EXPECT_EQ(one("SELECT fpe_encrypt('0123456789', 'k')"), "6657667009");
  // The hyphens take no part in the encryption: the digits are sample 8's plaintext, its token is
  // 1001623463, and the result sets those ten digits back around the hyphens. The ten characters
  // of the tweak are the bytes 39 38 ... 30 that the sample lists in hex.
  EXPECT_EQ(one("SELECT fpe_encrypt('012-345-6789', 'k', '9876543210')"),
            "100-162-3463");
  EXPECT_EQ(one("SELECT fpe_decrypt('100-162-3463', 'k', '9876543210')"),
            "012-345-6789");
  // The empty tweak is no tweak.
  EXPECT_EQ(one("SELECT fpe_encrypt('0123456789', 'k', '')"), "6657667009");
}

/* Each text as a constant and from a CSV column: the same token both ways,
 * every non-digit byte in place, and decryption gives the text back. */
TEST_F(FpeFunctionsTest,
       ConstantsAndColumnsRoundTripWithEveryOtherByteInPlace) {
  // 1019 bytes with just 16 digits, so the length limit of FF1 is not what this text tests.
  const std::string long_text =
      std::string(600, 'x') + "4111-1111-1111-1111" + std::string(400, 'y');
  // "000000" has the fewest digits allowed and the 128 nines the most; in "a1b2c3d4e5f6" each
  // digit stands alone between letters.
  const std::vector<std::string> texts = {
      "923-45-6789",
      "4111 1111 1111 1111",
      "(555) 123-4567 ext 8",
      "a1b2c3d4e5f6",
      "000000",
      std::string(128, '9'),
      long_text,  // longer than the host's result buffer
  };
  // The cells are quoted because a text may hold blanks and brackets. None of these holds a quote,
  // so nothing has to be doubled.
  std::string lines = "text\n";
  for (const std::string &t : texts) lines += "\"" + t + "\"\n";
  const std::string file = csv(lines);
  const auto from_file = rows(
      "SELECT fpe_encrypt(text, 'k', 'customers'), text FROM '" + file + "'");
  ASSERT_EQ(from_file.size(), texts.size());
  std::set<std::string> tokens;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string &text = texts[i];
    // The same text as a literal: the token must not depend on whether the argument is a constant
    // or comes from a row.
    const Cell token =
        one("SELECT fpe_encrypt('" + text + "', 'k', 'customers')");
    // Has to stop the test, since the lines below dereference the token.
    ASSERT_TRUE(token.has_value()) << text;
    EXPECT_EQ(from_file[i][0], token) << text;
    // A digit that moved, or a separator that was lost or changed, would show here.
    EXPECT_EQ(shape_of(*token), shape_of(text)) << text;
    EXPECT_EQ(digits_of(*token).size(), digits_of(text).size()) << text;
    tokens.insert(*token);
    EXPECT_EQ(one("SELECT fpe_decrypt('" + *token + "', 'k', 'customers')"),
              text);
  }
  EXPECT_EQ(tokens.size(), texts.size());
  // Tokens decrypt from a column too.
  std::string token_lines = "token\n";
  for (const auto &row : from_file) token_lines += "\"" + *row[0] + "\"\n";
  // The tokens go through a file of their own, so decryption also runs over rows of changing
  // length in one statement.
  const auto back = rows("SELECT fpe_decrypt(token, 'k', 'customers') FROM '" +
                         csv(token_lines) + "'");
  ASSERT_EQ(back.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(back[i][0], texts[i]);
}

TEST_F(FpeFunctionsTest, ATweakChangesTheTokenAndOnlyTheSameTweakDecrypts) {
  const std::string card = "4111 1111 1111 1111";
  // A set: two tweaks giving the same token would leave fewer than the four entries expected
  // below.
  std::set<std::string> tokens;
  for (const char *tweak : {"", "customers", "orders", "Orders"})
    tokens.insert(
        one("SELECT fpe_encrypt('" + card + "', 'k', '" + tweak + "')")
            .value());
  EXPECT_EQ(tokens.size(), 4u);
  const std::string token =
      one("SELECT fpe_encrypt('" + card + "', 'k', 'orders')").value();
  // A wrong tweak, and on the next line a wrong key, must not return the card. The comparison
  // holds for other digits and for NULL alike.
  EXPECT_NE(one("SELECT fpe_decrypt('" + token + "', 'k', 'customers')"), card);
  EXPECT_NE(one("SELECT fpe_decrypt('" + token + "', 'j', 'orders')"), card);
  // The control for the two lines above: with the right key and tweak the same token does give the
  // card.
  EXPECT_EQ(one("SELECT fpe_decrypt('" + token + "', 'k', 'orders')"), card);
}

TEST_F(FpeFunctionsTest, NullsShortTextsAndUnknownKeysGiveNull) {
  // One digit above the limit; 128 digits are accepted in the round trip test above.
  const std::string many(129, '1');
  // The digits count and not the length of the text: '1-2-3-4-5' has nine characters but five
  // digits. A NULL in any argument gives NULL, the optional tweak included, although an empty
  // tweak is accepted.
  for (const std::string &call : std::vector<std::string>{
           "fpe_encrypt('12345', 'k')",  // five digits: below a million
           "fpe_encrypt('1-2-3-4-5', 'k')",
           "fpe_encrypt('no digits', 'k')",
           "fpe_encrypt('', 'k')",
           "fpe_encrypt(NULL, 'k')",
           "fpe_encrypt('123456', NULL)",
           "fpe_encrypt('123456', 'k', NULL)",
           "fpe_encrypt('123456', 'not loaded')",
           "fpe_encrypt('" + many + "', 'k')",  // above the longest
           "fpe_decrypt('12345', 'k')",
           "fpe_decrypt('123456', 'not loaded')",
       })
    EXPECT_EQ(one("SELECT " + call), std::nullopt) << call;
  // Six digits under the same key do give a token, so the NULLs above come from the arguments and
  // not from the session.
  EXPECT_TRUE(one("SELECT fpe_encrypt('123456', 'k')").has_value());
  EXPECT_TRUE(host().warnings().empty());
}

TEST_F(FpeFunctionsTest, EachRowUsesTheKeyItNames) {
  // The key name is a column, so it changes between rows of one statement: k, j, an unknown name,
  // then k again.
  const std::string file =
      csv("card,key\n\"4111 1111 1111 1111\",k\n\"4111 1111 1111 1111\",j\n"
          "\"4111 1111 1111 1111\",missing\n\"4111 1111 1111 1111\",k\n");
  const auto tokens = rows("SELECT fpe_encrypt(card, key) FROM '" + file + "'");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0][0],
            one("SELECT fpe_encrypt('4111 1111 1111 1111', 'k')"));
  EXPECT_EQ(tokens[1][0],
            one("SELECT fpe_encrypt('4111 1111 1111 1111', 'j')"));
  EXPECT_NE(tokens[0][0], tokens[1][0]);
  // An unknown key makes its own row NULL and leaves the rest of the statement running.
  EXPECT_EQ(tokens[2][0], std::nullopt);
  // Back to the first key after another key and a failed lookup: the token must be that of row 0,
  // with nothing carried over from the rows between.
  EXPECT_EQ(tokens[3][0], tokens[0][0]);
}

TEST_F(FpeFunctionsTest, DecryptingNeedsSuperAndWarnsOncePerStatement) {
  // Made while the session can still decrypt, so that the same token serves before and after the
  // privilege changes.
  const std::string token =
      one("SELECT fpe_encrypt('923-45-6789', 'k')").value();
  // Three rows, so a warning given per row would appear three times.
  const std::string file =
      csv("token\n\"" + token + "\"\n\"" + token + "\"\n\"" + token + "\"\n");
  host().query("REVOKE SUPER");
  const auto refused =
      rows("SELECT fpe_decrypt(token, 'k') FROM '" + file + "'");
  ASSERT_EQ(refused.size(), 3u);
  for (const auto &row : refused) EXPECT_EQ(row[0], std::nullopt);
  // Equality with a list of one: a second warning would fail as much as a missing one.
  EXPECT_EQ(host().warnings(), std::vector<std::string>{ACCESS_DENIED});
  // Making tokens needs no privilege.
  EXPECT_EQ(one("SELECT fpe_encrypt('923-45-6789', 'k')"), token);
  EXPECT_TRUE(host().warnings().empty());
  host().query("GRANT SUPER");
  // The same token decrypts once SUPER is back, so the privilege alone caused the NULLs.
  EXPECT_EQ(one("SELECT fpe_decrypt('" + token + "', 'k')"), "923-45-6789");
  EXPECT_TRUE(host().warnings().empty());
}

TEST_F(FpeFunctionsTest, ArgumentErrorsAreRefusedAtTheStart) {
  // Wrong counts and wrong types. A number is refused even where its digits would do, as in
  // fpe_encrypt(123456, 'k'), and each message starts with the name of the function in capitals.
  const struct {
    const char *call, *error;
  } cases[] = {
      {"fpe_encrypt('123456')",
       "FPE_ENCRYPT: Error: Missing required arguments"},
      {"fpe_encrypt('123456', 'k', 't', 'x')",
       "FPE_ENCRYPT: Error: Too many arguments"},
      {"fpe_encrypt(123456, 'k')",
       "FPE_ENCRYPT: Error: Argument type mismatch"},
      {"fpe_decrypt('123456', 'k', 7)",
       "FPE_DECRYPT: Error: Argument type mismatch"},
      {"fpe_encrypt_text('Mary Ann')",
       "FPE_ENCRYPT_TEXT: Error: Missing required arguments"},
      {"fpe_decrypt_text('Mary Ann', 7)",
       "FPE_DECRYPT_TEXT: Error: Argument type mismatch"},
  };
  for (const auto &c : cases)
    EXPECT_THAT(error_of(std::string("SELECT ") + c.call), HasSubstr(c.error))
        << c.call;
  // Comes after the table, since the calls above need the plugin. The functions can still be
  // called afterwards and report its absence themselves.
  host().query("UNINSTALL PLUGIN veilix");
  EXPECT_THAT(error_of("SELECT fpe_decrypt('123456', 'k')"),
              HasSubstr("FPE_DECRYPT: Error: This function requires veilix "
                        "plugin which is not installed."));
  EXPECT_THAT(error_of("SELECT fpe_encrypt_text('Mary Ann', 'k')"),
              HasSubstr("FPE_ENCRYPT_TEXT: Error: This function requires "
                        "veilix plugin which is not installed."));
}

/* ---- The text forms ---- */

/* A CSV cell holding `text`. */
std::string csv_cell(const std::string &text) {
  // A quote inside a quoted cell is written twice: a"b becomes "a""b". Commas need nothing more
  // than the quotes around the cell.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

/* A CSV file of one column `name` with these texts. */
std::string column(const std::vector<std::string> &texts) {
  // The header is `name` whatever the texts are, so queries on these files select name, for tokens
  // too.
  std::string lines = "name\n";
  for (const std::string &t : texts) lines += csv_cell(t) + "\n";
  return lines;
}

// Plain ranges, independent of the locale. The bytes of a letter such as \xc3\xa9 are outside
// both, so it counts as other text and stays as it is.
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* The token of the form the manual gives, made with the reference FF1:
 * the lower-cased ASCII letters over radix 26, the digits over radix 10,
 * each letter back in its place in the case it had, all else unchanged. */
std::string documented_token(const std::string &text, const std::string &key,
                             const std::string &tweak) {
  // The key arrives as hex and is decoded; the tweak is used byte for byte.
  ff1_reference::Bytes key_bytes, tweak_bytes(tweak.begin(), tweak.end());
  for (size_t i = 0; i + 1 < key.size(); i += 2)
    key_bytes.push_back(
        static_cast<unsigned char>(std::stoi(key.substr(i, 2), nullptr, 16)));
  // The two classes are gathered apart and encrypted apart, so digits between letters do not
  // affect the letters' token. Case is folded: 'M' and 'm' are both 12.
  ff1_reference::Numerals letters, digits;
  for (char c : text) {
    if (ascii_letter(c))
      letters.push_back(static_cast<uint8_t>(
          std::tolower(static_cast<unsigned char>(c)) - 'a'));
    else if (c >= '0' && c <= '9')
      digits.push_back(static_cast<uint8_t>(c - '0'));
  }
  if (!letters.empty())
    letters =
        ff1_reference::reference_encrypt(key_bytes, tweak_bytes, 26, letters);
  if (!digits.empty())
    digits =
        ff1_reference::reference_encrypt(key_bytes, tweak_bytes, 10, digits);
  std::string out = text;
  // Two separate positions, one for each class, put the numerals back in the order they were
  // gathered. The case comes from the character being replaced: a numeral 7 gives 'H' in the place
  // of a capital and 'h' in the place of a small letter.
  size_t l = 0, d = 0;
  for (char &c : out) {
    if (ascii_letter(c))
      c = static_cast<char>((c >= 'a' ? 'a' : 'A') + letters[l++]);
    else if (c >= '0' && c <= '9')
      c = static_cast<char>('0' + digits[d++]);
  }
  return out;
}

/* Random names: given names and surnames of ASCII letters in both cases
 * with letters of other scripts (UTF-8) among them, joined by hyphens,
 * blanks and apostrophes, at least 5 ASCII letters each. */
class Name_maker {
 public:
  // The same seed gives the same names in the same order.
  explicit Name_maker(unsigned seed) : random_(seed) {}

  // There are at least two parts of 3 letters or more, so at least 6 letters. The most is four
  // parts of 10 and the letter of "O'" or "d'", 41, far below the limit of 128. No name is refused
  // for its length.
  std::string name() {
    std::string out = part();
    if (below(3) == 0) out += "-" + part();
    out += " ";
    if (below(5) == 0) out += below(2) == 0 ? "O'" : "d'";
    out += part();
    if (below(6) == 0) out += " " + part();
    return out;
  }
  /* Any text: names, digits in runs of 6 or more, other bytes. */
  std::string text() {
    std::string out = below(4) == 0 ? std::string() : name();
    // A text without a name gets digits in any case, so neither function argument nor row is ever
    // without both classes.
    if (out.empty() || below(2) == 0) {
      out += below(2) == 0 ? ", " : " #";
      // 6 to 25 digits, so a text that has digits has enough for a token. The separators put
      // between them do not count.
      for (size_t i = 6 + below(20); i > 0; --i) {
        out += static_cast<char>('0' + below(10));
        if (below(5) == 0) out += "-/. ()"[below(6)];
      }
    }
    return out;
  }
  size_t below(size_t n) { return static_cast<size_t>(random_() % n); }

 private:
  /* 3 to 10 ASCII letters, capitalised or not, maybe with a letter of
   * another script inside. */
  std::string part() {
    // Two bytes each in UTF-8, all from 0x80 up, so none of them can be taken for an ASCII letter
    // or a digit.
    static const char *const OTHER[] = {"\xc3\xa9", "\xc3\xbc", "\xc3\x9f",
                                        "\xc3\xb8", "\xc5\x81", "\xd0\x96"};
    std::string out;
    const size_t n = 3 + below(8);
    for (size_t i = 0; i < n; ++i) {
      // The first letter is a capital seven times in eight, a later one once in ten, so mixed case
      // turns up inside words too.
      const bool capital = i == 0 ? below(8) != 0 : below(10) == 0;
      out += static_cast<char>((capital ? 'A' : 'a') + below(26));
      if (below(12) == 0) out += OTHER[below(6)];
    }
    return out;
  }

  std::mt19937 random_;
};

TEST_F(FpeFunctionsTest, TextTokensAreTheDocumentedFormOfFf1) {
  Name_maker maker(20270104);
  std::vector<std::string> texts, tweaks;
  std::string lines = "name,tweak\n";
  for (int i = 0; i < 300; ++i) {
    texts.push_back(maker.text());
    // Every third row has an empty tweak and the others one of "tweak0" to "tweak6", so the tweak
    // changes from row to row within the statement.
    tweaks.push_back(i % 3 == 0 ? "" : "tweak" + std::to_string(i % 7));
    // The texts can hold commas, as in ", " before the digits; the quoted cells keep them from
    // being read as column ends.
    lines += csv_cell(texts.back()) + "," + csv_cell(tweaks.back()) + "\n";
  }
  const auto tokens = rows("SELECT fpe_encrypt_text(name, 'k', tweak) FROM '" +
                           csv(lines) + "'");
  ASSERT_EQ(tokens.size(), texts.size());
  // 'k' names SAMPLE_KEY, so the reference has to be given the same key. Unlike a round trip, this
  // also fails if the classes were split, folded or joined in another way in both directions.
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(tokens[i][0], documented_token(texts[i], SAMPLE_KEY, tweaks[i]))
        << texts[i] << " tweak '" << tweaks[i] << "'";
}

TEST_F(FpeFunctionsTest, TenThousandNamesKeepTheirShapeAndDecryptBack) {
  Name_maker maker(7);
  std::vector<std::string> names;
  // Names without digits, so only the letters are encrypted here; texts with both classes are
  // covered by the test above.
  for (int i = 0; i < 10000; ++i) names.push_back(maker.name());
  const auto tokens =
      rows("SELECT fpe_encrypt_text(name, 'k', 'names') FROM '" +
           csv(column(names)) + "'");
  ASSERT_EQ(tokens.size(), names.size());
  std::vector<std::string> token_texts;
  for (size_t i = 0; i < names.size(); ++i) {
    // Both checks have to stop the test: the value is dereferenced next, and the loop over j
    // indexes the token by the length of the name.
    ASSERT_TRUE(tokens[i][0].has_value()) << names[i];
    const std::string &name = names[i], &token = *tokens[i][0];
    ASSERT_EQ(token.size(), name.size()) << name;
    for (size_t j = 0; j < name.size(); ++j) {
      // std::isupper promises only a nonzero value for a capital, so both results are turned into
      // bool before they are compared. The casts are needed because a negative char is not a valid
      // argument.
      if (ascii_letter(name[j]))
        ASSERT_TRUE(
            ascii_letter(token[j]) &&
            (std::isupper(static_cast<unsigned char>(name[j])) != 0) ==
                (std::isupper(static_cast<unsigned char>(token[j])) != 0))
            << name << " -> " << token;
      else
        ASSERT_EQ(token[j], name[j]) << name << " -> " << token;
    }
    // Random names may repeat, and a repeated name gives the same token under one key and tweak.
    // So the check below compares the number of distinct tokens with that of distinct names, not
    // with 10000.
    token_texts.push_back(token);
  }
  // Distinct names get distinct tokens.
  EXPECT_EQ(
      std::set<std::string>(token_texts.begin(), token_texts.end()).size(),
      std::set<std::string>(names.begin(), names.end()).size());
  const auto back = rows("SELECT fpe_decrypt_text(name, 'k', 'names') FROM '" +
                         csv(column(token_texts)) + "'");
  ASSERT_EQ(back.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(back[i][0], names[i]) << token_texts[i];
}

/* A class that is present needs a million values: 5 letters, 6 digits. A
 * text below that (or above 128) fails its row, with the reason. */
TEST_F(FpeFunctionsTest, TextsWithTooFewLettersOrDigitsFailTheirRow) {
  // One above the limit of 128; further down the same strings less one character are accepted.
  const std::string many_letters(129, 'a'), many_digits(129, '7');
  // The smallest counts follow from 26^4 = 456976 and 26^5 = 11881376. One short class fails the
  // whole row: 'x 123456' has enough digits and is refused for its one letter. 'Jo-\xc3\xa9 Ng'
  // counts 4, the accented letter left out. The semicolon in "1 ASCII letter;" and "1 digit;" pins
  // the singular, since a plural would not match.
  const struct {
    std::string call, warning;
  } refused[] = {
      {"fpe_encrypt_text('Bob', 'k')",
       "3 ASCII letters; a token needs none or 5 to 128"},
      {"fpe_encrypt_text('Li, -', 'k')", "2 ASCII letters"},
      {"fpe_encrypt_text('Jo-\xc3\xa9 Ng', 'k')", "4 ASCII letters"},
      {"fpe_encrypt_text('x 123456', 'k')", "1 ASCII letter;"},
      {"fpe_encrypt_text('Robert 12345', 'k')",
       "5 digits; a token needs none or 6 to 128"},
      {"fpe_encrypt_text('Robert Smith 7', 'k')", "1 digit;"},
      {"fpe_encrypt_text('" + many_letters + "', 'k')", "129 ASCII letters"},
      {"fpe_encrypt_text('" + many_digits + "', 'k')", "129 digits"},
      {"fpe_decrypt_text('Bob 123456', 'k')", "3 ASCII letters"},
  };
  for (const auto &c : refused) {
    // The name is what stands before the bracket. The error quotes it as written and the warning
    // has it in capitals, hence the copy below.
    const std::string function = c.call.substr(0, c.call.find('('));
    EXPECT_THAT(error_of("SELECT " + c.call),
                HasSubstr("Error in function '" + function + "' at row 1"))
        << c.call;
    std::string prefix = function;
    for (char &ch : prefix) ch = static_cast<char>(std::toupper(ch));
    EXPECT_THAT(host().warnings(),
                ::testing::ElementsAre(
                    HasSubstr(prefix + ": Error: the text has " + c.warning)))
        << c.call;
  }
  // At the bounds, and with a class absent, there is a token; a text with
  // neither class has nothing to hide and comes back as it is.
  for (const std::string &text : std::vector<std::string>{
           "Bobby", "Jo Ng-Li", "123456", "Robert 123456",
           many_letters.substr(1),
           // longer than the host's result buffer
           "Anne " + std::string(400, '-') + " Smith 1234567",
           many_digits.substr(1)}) {
    // One class alone is enough: "Bobby" has no digits and "123456" no letters, and an absent
    // class does not count as too short.
    const Cell token = one("SELECT fpe_encrypt_text('" + text + "', 'k')");
    ASSERT_TRUE(token.has_value()) << text;
    EXPECT_NE(*token, text);
    EXPECT_EQ(one("SELECT fpe_decrypt_text('" + *token + "', 'k')"), text);
  }
  // Nothing here belongs to either class, so the text comes back unchanged where fpe_encrypt gives
  // NULL for a text without digits.
  EXPECT_EQ(one("SELECT fpe_encrypt_text(' -- ', 'k')"), " -- ");
  // NULLs and unknown keys give NULL, as for fpe_encrypt.
  for (const char *call :
       {"fpe_encrypt_text(NULL, 'k')", "fpe_encrypt_text('Robert', NULL)",
        "fpe_encrypt_text('Robert', 'k', NULL)",
        "fpe_encrypt_text('Robert', 'not loaded')",
        "fpe_decrypt_text('Robert', 'not loaded')"})
    EXPECT_EQ(one(std::string("SELECT ") + call), std::nullopt) << call;
}

TEST_F(FpeFunctionsTest, DecryptingATextTokenNeedsSuper) {
  // The doubled quote is how SQL writes one apostrophe; the text has a single one, as the next
  // line shows.
  const std::string token =
      one("SELECT fpe_encrypt_text('Mary-Ann O''Brien', 'k')").value();
  EXPECT_NE(token, "Mary-Ann O'Brien");
  // Two rows with one warning expected, as for fpe_decrypt.
  const std::string file = csv(column({token, token}));
  host().query("REVOKE SUPER");
  const auto refused =
      rows("SELECT fpe_decrypt_text(name, 'k') FROM '" + file + "'");
  ASSERT_EQ(refused.size(), 2u);
  for (const auto &row : refused) EXPECT_EQ(row[0], std::nullopt);
  EXPECT_EQ(host().warnings(), std::vector<std::string>{ACCESS_DENIED});
  // Without SUPER the token can still be made, and it is the same one.
  EXPECT_EQ(one("SELECT fpe_encrypt_text('Mary-Ann O''Brien', 'k')"), token);
  host().query("GRANT SUPER");
  // The token keeps the apostrophe of the name, which would end the SQL literal early, so it is
  // doubled first. The search goes on at at + 2, past the inserted quote and the original: from at
  // + 1 it would find the original again and never finish.
  std::string quoted_token = token;
  for (size_t at = quoted_token.find('\''); at != std::string::npos;
       at = quoted_token.find('\'', at + 2))
    quoted_token.insert(at, 1, '\'');
  EXPECT_EQ(one("SELECT fpe_decrypt_text('" + quoted_token + "', 'k')"),
            "Mary-Ann O'Brien");
}

}  // namespace
