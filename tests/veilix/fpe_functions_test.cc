// fpe_encrypt and fpe_decrypt through the stand-in host's SQL, with
// veilix.so loaded the way the host loads it, on constants and on CSV
// columns. The key of the published AES-256 FF1 samples ties the functions
// to the standard's tokens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictionary/temp_dir.h"
#include "host/host.h"

namespace {

using quarn::Cell;
using ::testing::HasSubstr;

const char SAMPLE_KEY[] =
    "2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F7F036D6F04FC6A94";
const char OTHER_KEY[] =
    "8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c";
// Compared with a whole entry of warnings(), so the level, the code and the text must all match.
const char ACCESS_DENIED[] =
    "Warning 1227 Access denied; you need (at least one of) the SUPER "
    "privilege(s) for this operation";

std::string digits_of(const std::string &text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

/* The text with every digit replaced by 'd'. */
std::string shape_of(const std::string &text) {
  // "923-45-6789" becomes "ddd-dd-dddd", so two texts of equal shape have the same length, the
  // same non-digit bytes in the same places, and digits everywhere else.
  std::string out = text;
  for (char &c : out)
    if (c >= '0' && c <= '9') c = 'd';
  return out;
}

// Gives each test its own host with the plugin installed, the three functions created and two keys
// loaded, named k and j. The directory is declared before the host, so it is destroyed after it
// and the key files outlast the host.
class FpeFunctionsTest : public ::testing::Test {
 protected:
  FpeFunctionsTest() : host_(options()) {
    host_.query("INSTALL PLUGIN veilix SONAME 'veilix.so'");
    for (const char *f : {"gen_key_load", "fpe_encrypt", "fpe_decrypt"})
      host_.query(std::string("CREATE FUNCTION ") + f +
                  " RETURNS STRING SONAME 'veilix.so'");
    load(SAMPLE_KEY, "k");
    load(OTHER_KEY, "j");
  }
  // The destructor body runs before the members are destroyed, so the host can still be asked.
  // Whatever a test did, its statements must have given back every lock.
  ~FpeFunctionsTest() override { EXPECT_EQ(host_.held_locks(), 0); }

  static quarn::Host_options options() {
    quarn::Host_options o;
    o.plugin_dir = QUARN_PLUGIN_DIR;
    return o;
  }
  void load(const std::string &hex, const std::string &name) {
    const std::string path = dir_.write(name + ".key", hex + "\n");
    // Leaves the key file readable and writable by its owner alone before the host is asked to
    // load it.
    if (chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod");
    // A failed ASSERT returns from this function only; the constructor that called it carries on.
    ASSERT_EQ(one("SELECT gen_key_load('" + path + "', '" + name + "')"),
              "Key load success");
  }
  // Returns the first cell of a result that should have one row. An empty result gives the text
  // "<no row>" rather than an empty Cell, so that a missing row cannot pass for SQL NULL in the
  // tests that expect std::nullopt.
  Cell one(const std::string &sql) {
    quarn::Result_set r = host_.query(sql);
    EXPECT_EQ(r.rows.size(), 1u) << sql;
    return r.rows.empty() || r.rows[0].empty() ? Cell("<no row>")
                                               : r.rows[0][0];
  }
  std::vector<std::vector<Cell>> rows(const std::string &sql) {
    return host_.query(sql).rows;
  }
  // Gives the error of the first statement that failed, or an empty string when all succeeded,
  // which then fails the HasSubstr checks of the callers.
  std::string error_of(const std::string &sql) {
    for (const quarn::Statement_result &r : host_.execute(sql))
      if (!r.ok) return r.error;
    return "";
  }
  /* A CSV file of the given lines. */
  std::string csv(const std::string &content) {
    // The counter gives each file of a test a new name, t0.csv, t1.csv and so on, so a later file
    // does not overwrite an earlier one.
    return dir_.write("t" + std::to_string(files_++) + ".csv", content);
  }

  Temp_dir dir_;
  quarn::Host host_;
  int files_ = 0;
};

TEST_F(FpeFunctionsTest, TokensAreThoseOfTheStandardWithTheTextsShapeKept) {
  // Samples 7 and 8: AES-256, radix 10, no tweak and the tweak "9876543210".
  EXPECT_EQ(one("SELECT fpe_encrypt('0123456789', 'k')"), "6657667009");
  // Only the digits are encrypted: the ten digits become 1001623463, which are laid back into the
  // 3-3-4 grouping around the dashes.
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
  const std::string long_text =
      std::string(600, 'x') + "4111-1111-1111-1111" + std::string(400, 'y');
  // The digit counts run from 6, the fewest accepted, to 128, the most. "000000" checks that
  // leading zeros survive, which they would not if the text were handled as a plain integer.
  const std::vector<std::string> texts = {
      "923-45-6789",
      "4111 1111 1111 1111",
      "(555) 123-4567 ext 8",
      "a1b2c3d4e5f6",
      "000000",
      std::string(128, '9'),
      long_text,  // longer than the host's result buffer
  };
  std::string lines = "text\n";
  // The quotes keep spaces and punctuation inside one field; the header line names the column that
  // the query selects.
  for (const std::string &t : texts) lines += "\"" + t + "\"\n";
  const std::string file = csv(lines);
  const auto from_file = rows(
      "SELECT fpe_encrypt(text, 'k', 'customers'), text FROM '" + file + "'");
  ASSERT_EQ(from_file.size(), texts.size());
  std::set<std::string> tokens;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string &text = texts[i];
    const Cell token =
        one("SELECT fpe_encrypt('" + text + "', 'k', 'customers')");
    ASSERT_TRUE(token.has_value()) << text;
    // The column call and the constant call must agree, so the token depends on the text, key and
    // tweak and not on how the argument arrives.
    EXPECT_EQ(from_file[i][0], token) << text;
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
  const auto back = rows("SELECT fpe_decrypt(token, 'k', 'customers') FROM '" +
                         csv(token_lines) + "'");
  ASSERT_EQ(back.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(back[i][0], texts[i]);
}

TEST_F(FpeFunctionsTest, ATweakChangesTheTokenAndOnlyTheSameTweakDecrypts) {
  const std::string card = "4111 1111 1111 1111";
  std::set<std::string> tokens;
  // "orders" and "Orders" differ only in case and must still give different tokens, so a tweak has
  // to be spelled exactly as it was when encrypting.
  for (const char *tweak : {"", "customers", "orders", "Orders"})
    tokens.insert(
        one("SELECT fpe_encrypt('" + card + "', 'k', '" + tweak + "')")
            .value());
  EXPECT_EQ(tokens.size(), 4u);
  const std::string token =
      one("SELECT fpe_encrypt('" + card + "', 'k', 'orders')").value();
  // First the right key with a wrong tweak, then the right tweak with the other key; neither may
  // give the card back. The last check shows that the token itself was good.
  EXPECT_NE(one("SELECT fpe_decrypt('" + token + "', 'k', 'customers')"), card);
  EXPECT_NE(one("SELECT fpe_decrypt('" + token + "', 'j', 'orders')"), card);
  EXPECT_EQ(one("SELECT fpe_decrypt('" + token + "', 'k', 'orders')"), card);
}

TEST_F(FpeFunctionsTest, NullsShortTextsAndUnknownKeysGiveNull) {
  // One digit above the 128 that the round trip test accepts.
  const std::string many(129, '1');
  // The limits count digits, not bytes: '1-2-3-4-5' is nine bytes long but has five digits, and
  // 10^5 is below the million that six digits reach. These calls give NULL rather than an error,
  // so one bad value does not end the statement.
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
  // Six digits are just enough, which shows that the NULLs above come from the arguments and not
  // from a broken setup.
  EXPECT_TRUE(one("SELECT fpe_encrypt('123456', 'k')").has_value());
  EXPECT_TRUE(host_.warnings().empty());
}

TEST_F(FpeFunctionsTest, EachRowUsesTheKeyItNames) {
  // The key name comes from a column, so it can change from row to row. The fourth row returns to
  // k after a row whose key is not loaded, and must give the first row's token again, untouched by
  // the rows between.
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
  EXPECT_EQ(tokens[2][0], std::nullopt);
  EXPECT_EQ(tokens[3][0], tokens[0][0]);
}

TEST_F(FpeFunctionsTest, DecryptingNeedsSuperAndWarnsOncePerStatement) {
  // The token is made while the privilege is still held, and is compared again after the revoke.
  const std::string token =
      one("SELECT fpe_encrypt('923-45-6789', 'k')").value();
  const std::string file =
      csv("token\n\"" + token + "\"\n\"" + token + "\"\n\"" + token + "\"\n");
  host_.query("REVOKE SUPER");
  const auto refused =
      rows("SELECT fpe_decrypt(token, 'k') FROM '" + file + "'");
  // Each of the three rows is NULL but there is one warning, so the refusal is reported per
  // statement and not per row.
  ASSERT_EQ(refused.size(), 3u);
  for (const auto &row : refused) EXPECT_EQ(row[0], std::nullopt);
  EXPECT_EQ(host_.warnings(), std::vector<std::string>{ACCESS_DENIED});
  // Making tokens needs no privilege.
  EXPECT_EQ(one("SELECT fpe_encrypt('923-45-6789', 'k')"), token);
  // The warning of the refused statement must not linger after a later one that succeeds.
  EXPECT_TRUE(host_.warnings().empty());
  host_.query("GRANT SUPER");
  EXPECT_EQ(one("SELECT fpe_decrypt('" + token + "', 'k')"), "923-45-6789");
  EXPECT_TRUE(host_.warnings().empty());
}

TEST_F(FpeFunctionsTest, ArgumentErrorsAreRefusedAtTheStart) {
  // Apart from the number or type of its arguments each call is usable, with six digits and a
  // loaded key. The whole statement fails here, unlike bad row values, which give NULL.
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
  };
  for (const auto &c : cases)
    EXPECT_THAT(error_of(std::string("SELECT ") + c.call), HasSubstr(c.error))
        << c.call;
  // Only the plugin goes; the SQL function is still there to be called. The error carries the
  // function's own prefix, so the refusal comes from the function and not from the host failing to
  // find it.
  host_.query("UNINSTALL PLUGIN veilix");
  EXPECT_THAT(error_of("SELECT fpe_decrypt('123456', 'k')"),
              HasSubstr("FPE_DECRYPT: Error: This function requires veilix "
                        "plugin which is not installed."));
}

}  // namespace
