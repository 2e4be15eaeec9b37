#include "statement_parser.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include "text.h"

namespace quarn {

// Reads the literal that starts at text[pos] == '\''. On success pos is just
// past the closing quote.
bool read_string_literal(std::string_view text, std::size_t &pos,
                         std::string &out) {
  // The caller has checked that a quote stands here. Characters are appended to out, which is not
  // cleared first.
  ++pos;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '\'') {
      // A doubled quote stands for one quote inside the literal, so 'it''s' gives it's. Without
      // the look at the next character the literal would end after "it".
      if (pos < text.size() && text[pos] == '\'') {
        out += '\'';
        ++pos;
        continue;
      }
      return true;
    }
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so the literal counts as
      // unterminated.
      if (pos >= text.size()) return false;
      char e = text[pos++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '0':
          out += '\0';
          break;
        case 'b':
          out += '\b';
          break;
        case 'Z':
          out += '\x1a';
          break;
        default:
          out += e;
          break;
      }
      continue;
    }
    out += c;
  }
  return false;
}

namespace {

// Deeper nesting of calls is refused, so hostile input cannot exhaust the
// stack.
constexpr int MAX_NESTING = 64;

// The offset is where the token starts in the cleaned text. Its length is not kept: text may be
// shorter than what was written, since quotes and escapes are gone.
struct Token {
  enum Kind { END, IDENT, STRING, NUMBER, PUNCT } kind = END;
  std::string text;     // IDENT as written; STRING unescaped; NUMBER digits
  std::string charset;  // STRING: introducer's character set, or empty
  std::size_t offset = 0;
};

// The cast matters here and in the other character tests: passing a negative char to the <cctype>
// functions is undefined behaviour.
bool is_ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Fills tokens; false with error set when the text has a bad token.
  bool run(std::vector<Token> &tokens, std::string &error) {
    std::size_t pos = 0;
    while (true) {
      skip_space(pos);
      Token t;
      t.offset = pos;
      if (pos >= text_.size()) {
        // A successful run ends with this token, even for blank text. Parser::peek relies on it,
        // as it falls back to the last token when asked to look past the end.
        t.kind = Token::END;
        tokens.push_back(t);
        return true;
      }
      char c = text_[pos];
      if (c == '\'') {
        t.kind = Token::STRING;
        if (!read_string_literal(text_, pos, t.text)) {
          error = "unterminated string literal starting at offset " +
                  std::to_string(t.offset);
          return false;
        }
      } else if (c == '_' && introducer(pos, t)) {
        // The introducer is tried before plain names because '_' can also start a name. If no
        // known set with a quote right behind it matches, pos is unchanged and the word becomes an
        // ordinary IDENT.
        if (!read_string_literal(text_, pos, t.text)) {
          error = "unterminated string literal starting at offset " +
                  std::to_string(t.offset);
          return false;
        }
      } else if (is_ident_start(c)) {
        t.kind = Token::IDENT;
        while (pos < text_.size() && is_ident_char(text_[pos]))
          t.text += text_[pos++];
      } else if (c == '`') {
        // A name in backquotes may hold blanks and punctuation. There is no escape inside it, so
        // the next backquote ends it, and the token keeps no mark of having been quoted.
        t.kind = Token::IDENT;
        ++pos;
        while (pos < text_.size() && text_[pos] != '`') t.text += text_[pos++];
        if (pos >= text_.size() || t.text.empty()) {
          error = "unterminated or empty quoted name at offset " +
                  std::to_string(t.offset);
          return false;
        }
        ++pos;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        t.kind = Token::NUMBER;
        while (pos < text_.size() &&
               std::isdigit(static_cast<unsigned char>(text_[pos])))
          t.text += text_[pos++];
        // Refuses input such as 12abc, which would otherwise split into the number 12 and the name
        // abc.
        if (pos < text_.size() && is_ident_start(text_[pos])) {
          error = "malformed number at offset " + std::to_string(t.offset);
          return false;
        }
      } else if (c == '(' || c == ')' || c == ',' || c == '=' || c == '-' ||
                 c == '@') {
        t.kind = Token::PUNCT;
        t.text = std::string(1, c);
        ++pos;
      } else {
        // An unprintable byte is shown as hex, so byte 0x07 appears as \x07 and the message stays
        // readable.
        std::string shown = std::isprint(static_cast<unsigned char>(c))
                                ? std::string(1, c)
                                : "\\x" + hex(static_cast<unsigned char>(c));
        error = "unexpected character '" + shown + "' at offset " +
                std::to_string(pos);
        return false;
      }
      tokens.push_back(std::move(t));
    }
  }

 private:
  static std::string hex(unsigned char c) {
    const char *digits = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
  }

  void skip_space(std::size_t &pos) {
    while (pos < text_.size() &&
           std::isspace(static_cast<unsigned char>(text_[pos])))
      ++pos;
  }

  // `_latin1'...'` and its kin: on a match, t becomes a STRING token with
  // the set and pos points at the quote.
  bool introducer(std::size_t &pos, Token &t) {
    static const char *const sets[] = {"latin1", "utf8mb4", "binary"};
    for (const char *set : sets) {
      std::string_view name(set);
      std::size_t end = pos + 1 + name.size();
      // The quote must follow the set name directly. For _latin1'x' at pos 0, end is 0 + 1 + 6 =
      // 7, the index of the quote. The bounds test comes first because end may lie past the text.
      if (end < text_.size() && text_[end] == '\'' &&
          iequals(text_.substr(pos + 1, name.size()), name)) {
        t.kind = Token::STRING;
        // Takes the spelling from the table, so _LATIN1 and _latin1 both give "latin1".
        t.charset = set;
        pos = end;
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
};

class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens)
      : text_(text), tokens_(std::move(tokens)) {}

  bool parse(Statement &out, std::string &error) {
    bool ok = statement(out);
    // A valid statement with something behind it is still an error: SHOW PLUGINS x fails with
    // "expected end of statement at offset 13 near 'x'".
    if (ok && peek().kind != Token::END) ok = fail("end of statement");
    if (!ok) error = error_;
    return ok;
  }

 private:
  const Token &peek(std::size_t ahead = 0) const {
    std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  bool is_keyword(const char *word, std::size_t ahead = 0) const {
    const Token &t = peek(ahead);
    // Keywords are not reserved by the lexer; they are IDENT tokens compared without regard to
    // case. A string literal such as 'SELECT' therefore never matches.
    return t.kind == Token::IDENT && iequals(t.text, word);
  }
  bool is_punct(char c) const {
    return peek().kind == Token::PUNCT && peek().text[0] == c;
  }
  bool accept_keyword(const char *word) {
    if (!is_keyword(word)) return false;
    ++pos_;
    return true;
  }
  bool accept_punct(char c) {
    if (!is_punct(c)) return false;
    ++pos_;
    return true;
  }

  // Records "expected X at offset N near 'Y'" and returns false.
  bool fail(const std::string &expected) {
    const Token &t = peek();
    if (t.kind == Token::END) {
      error_ = "expected " + expected + " at end of statement";
    } else {
      std::string near = t.kind == Token::STRING ? "'" + t.text + "'" : t.text;
      if (near.size() > 40) near = near.substr(0, 40) + "...";
      error_ = "expected " + expected + " at offset " +
               std::to_string(t.offset) + " near " +
               (t.kind == Token::STRING ? near : "'" + near + "'");
    }
    return false;
  }
  bool expect_keyword(const char *word) {
    // Since fail returns false, this consumes the word if it is there and otherwise records the
    // error, which lets callers chain expectations with ||.
    return accept_keyword(word) || fail(word);
  }
  bool expect_punct(char c) {
    return accept_punct(c) || fail(std::string("'") + c + "'");
  }
  bool identifier(std::string &out, const char *what) {
    if (peek().kind != Token::IDENT) return fail(what);
    out = peek().text;
    ++pos_;
    return true;
  }
  bool string_literal(std::string &out, const char *what) {
    if (peek().kind != Token::STRING) return fail(what);
    out = peek().text;
    ++pos_;
    return true;
  }
  // A name in quotes or bare.
  bool name_or_string(std::string &out, const char *what) {
    if (peek().kind == Token::STRING) return string_literal(out, what);
    return identifier(out, what);
  }

  // A signed 64-bit integer whose optional '-' has been consumed already.
  bool integer_value(bool negative, long long &out) {
    if (peek().kind != Token::NUMBER) return fail("a number");
    const std::string &digits = peek().text;
    std::uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
    const std::uint64_t limit =
        negative
            ? std::uint64_t{1} << 63
            : static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    for (char d : digits) {
      std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // Tests magnitude * 10 + digit > limit without computing the product, which could overflow.
      // With the positive limit 9223372036854775807 and magnitude 922337203685477580, a last digit
      // 7 gives the bound 922337203685477580 and passes, while 8 gives 922337203685477579 and is
      // refused.
      if (magnitude > (limit - digit) / 10) {
        error_ = "integer literal " + std::string(negative ? "-" : "") +
                 digits + " at offset " + std::to_string(peek().offset) +
                 " is outside the signed 64-bit range";
        return false;
      }
      magnitude = magnitude * 10 + digit;
    }
    ++pos_;
    // A magnitude of 2^63 does not fit in long long, so it cannot be converted and then negated;
    // the minimum is returned directly.
    if (negative)
      out = magnitude == (std::uint64_t{1} << 63)
                ? std::numeric_limits<long long>::min()
                : -static_cast<long long>(magnitude);
    else
      out = static_cast<long long>(magnitude);
    return true;
  }

  bool statement(Statement &out) {
    if (accept_keyword("INSTALL")) {
      Install_plugin s;
      if (!expect_keyword("PLUGIN") || !identifier(s.name, "a plug-in name") ||
          !expect_keyword("SONAME") ||
          !string_literal(s.soname, "a quoted library file name"))
        return false;
      out = s;
      return true;
    }
    if (accept_keyword("UNINSTALL")) {
      Uninstall_plugin s;
      if (!expect_keyword("PLUGIN") || !identifier(s.name, "a plug-in name"))
        return false;
      out = s;
      return true;
    }
    if (accept_keyword("SHOW")) return show(out);
    if (accept_keyword("CREATE")) {
      if (accept_keyword("FUNCTION")) return create_function(out);
      if (accept_keyword("USER")) return create_user(out);
      return fail("FUNCTION or USER");
    }
    if (accept_keyword("DROP")) {
      if (accept_keyword("FUNCTION")) {
        Drop_function s;
        if (!identifier(s.name, "a function name")) return false;
        out = s;
        return true;
      }
      if (accept_keyword("USER")) {
        Drop_user s;
        if (!user_name(s.name)) return false;
        out = s;
        return true;
      }
      return fail("FUNCTION or USER");
    }
    if (accept_keyword("SELECT")) return select(out);
    if (accept_keyword("SET")) return set_global(out);
    if (accept_keyword("LOGIN")) return login(out);
    if (accept_keyword("GRANT") || is_keyword("REVOKE")) {
      bool grant = !accept_keyword("REVOKE");
      if (accept_keyword("PROXY")) return grant_proxy(grant, out);
      Grant_super s;
      s.grant = grant;
      if (!accept_keyword("SUPER")) return fail("SUPER or PROXY");
      out = s;
      return true;
    }
    return fail(
        "a statement (INSTALL, UNINSTALL, SHOW, CREATE, DROP, SELECT, "
        "SET, LOGIN, GRANT or REVOKE)");
  }

  bool show(Statement &out) {
    if (accept_keyword("PLUGINS")) {
      out = Show_plugins{};
      return true;
    }
    if (accept_keyword("WARNINGS")) {
      out = Show_warnings{};
      return true;
    }
    if (accept_keyword("GRANTS")) {
      Show_grants s;
      if (!expect_keyword("FOR") || !user_name(s.name)) return false;
      out = s;
      return true;
    }
    if (accept_keyword("VARIABLES")) {
      Show_variables s;
      if (!like_pattern(s.like)) return false;
      out = s;
      return true;
    }
    if (accept_keyword("GLOBAL") && !is_keyword("STATUS"))
      return fail("STATUS");
    if (accept_keyword("STATUS")) {
      Show_status s;
      if (!like_pattern(s.like)) return false;
      out = s;
      return true;
    }
    return fail("GRANTS, PLUGINS, STATUS, VARIABLES or WARNINGS");
  }

  // An optional LIKE 'pattern'.
  bool like_pattern(std::optional<std::string> &out) {
    if (!accept_keyword("LIKE")) return true;
    std::string pattern;
    if (!string_literal(pattern, "a quoted pattern")) return false;
    out = pattern;
    return true;
  }

  bool create_function(Statement &out) {
    Create_function s;
    if (!identifier(s.name, "a function name") || !expect_keyword("RETURNS"))
      return false;
    if (accept_keyword("INTEGER") || accept_keyword("INT")) {
      s.returns_integer = true;
    } else if (!accept_keyword("STRING")) {
      return fail("STRING or INTEGER");
    }
    if (!expect_keyword("SONAME") ||
        !string_literal(s.soname, "a quoted library file name"))
      return false;
    out = s;
    return true;
  }

  // 'name' or name, with an optional @'host' part that is ignored: accounts
  // are matched by name only.
  bool user_name(std::string &out) {
    if (!name_or_string(out, "a user name")) return false;
    if (accept_punct('@')) {
      std::string host;
      if (!name_or_string(host, "a host name")) return false;
    }
    return true;
  }

  bool create_user(Statement &out) {
    Create_user s;
    if (!user_name(s.name) || !expect_keyword("IDENTIFIED") ||
        !expect_keyword("WITH") ||
        !name_or_string(s.plugin, "an authentication plug-in name"))
      return false;
    // AS and BY have the same effect. With neither, auth_string stays unset, so no string given
    // can be told from an empty one.
    if (accept_keyword("AS") || accept_keyword("BY")) {
      std::string text;
      if (!string_literal(text, "a quoted authentication string")) return false;
      s.auth_string = text;
    }
    out = s;
    return true;
  }

  // After GRANT PROXY / REVOKE PROXY: ON 'target' TO 'login' (FROM for a
  // revoke).
  bool grant_proxy(bool grant, Statement &out) {
    Grant_proxy s;
    s.grant = grant;
    if (!expect_keyword("ON") || !user_name(s.target) ||
        !expect_keyword(grant ? "TO" : "FROM") || !user_name(s.login))
      return false;
    out = s;
    return true;
  }

  bool login(Statement &out) {
    Login s;
    if (!name_or_string(s.name, "a user name") ||
        !expect_keyword("IDENTIFIED") || !expect_keyword("BY") ||
        !string_literal(s.password, "a quoted password"))
      return false;
    // When FROM is absent, client_host keeps its default from the Login struct.
    if (accept_keyword("FROM") &&
        !string_literal(s.client_host, "a quoted client host"))
      return false;
    out = s;
    return true;
  }

  bool set_global(Statement &out) {
    Set_global s;
    if (!expect_keyword("GLOBAL") || !identifier(s.name, "a variable name") ||
        !expect_punct('='))
      return false;
    const Token &t = peek();
    // NULL has to be tested before the general IDENT case, since it is an IDENT token too and
    // would otherwise be stored as the text "NULL".
    if (is_keyword("NULL")) {
      s.kind = Set_global::NULL_VALUE;
      ++pos_;
    } else if (t.kind == Token::STRING || t.kind == Token::IDENT) {
      // ON, OFF, TRUE, FALSE and other bare words are passed on as text, as
      // quoted ones are; the variable's type decides what they mean.
      s.kind = Set_global::STRING;
      s.text = t.text;
      ++pos_;
    } else if (t.kind == Token::NUMBER || is_punct('-')) {
      bool negative = accept_punct('-');
      // Taken before integer_value moves past the number. It keeps the digits as typed: -007 gives
      // the text "-007" and the integer -7.
      std::string written = (negative ? "-" : "") + peek().text;
      if (!integer_value(negative, s.integer)) return false;
      s.kind = Set_global::INTEGER;
      s.text = written;
    } else {
      return fail("a value");
    }
    out = s;
    return true;
  }

  bool expression(Expression &e, int depth) {
    // A SELECT item starts at depth 0 and each argument list adds one, so an expression at depth
    // 64 is accepted and one at 65 is refused before it recurses further.
    if (depth > MAX_NESTING) {
      error_ = "expression nested more than " + std::to_string(MAX_NESTING) +
               " levels deep at offset " + std::to_string(peek().offset);
      return false;
    }
    std::size_t start = peek().offset;
    const Token &t = peek();
    if (t.kind == Token::STRING) {
      e.kind = Expression::STRING;
      e.text = t.text;
      e.charset = t.charset.empty() ? "utf8mb4" : t.charset;
      ++pos_;
    } else if (t.kind == Token::NUMBER || is_punct('-')) {
      // The minus is its own token and serves only as the sign of a literal. Blanks may follow it,
      // so - 5 reads as -5, while -a fails with "expected a number".
      bool negative = accept_punct('-');
      e.kind = Expression::INTEGER;
      if (!integer_value(negative, e.integer)) return false;
    } else if (t.kind == Token::IDENT) {
      std::string name = t.text;
      ++pos_;
      // The parenthesis is checked before the word NULL, so NULL( begins a call and only a bare
      // NULL is the null value.
      if (accept_punct('(')) {
        e.kind = Expression::CALL;
        e.text = name;
        if (!accept_punct(')')) {
          do {
            Expression arg;
            if (!expression(arg, depth + 1)) return false;
            e.args.push_back(std::move(arg));
          } while (accept_punct(','));
          if (!expect_punct(')')) return false;
        }
        // CHARSET is parsed as an ordinary call first and changed to its own kind afterwards, so
        // its argument may be any expression and stays in args.
        if (iequals(name, "CHARSET")) {
          if (e.args.size() != 1) {
            error_ = "CHARSET takes exactly one argument (offset " +
                     std::to_string(start) + ")";
            return false;
          }
          e.kind = Expression::CHARSET_OF;
        }
      } else if (iequals(name, "NULL")) {
        e.kind = Expression::NULL_VALUE;
      } else {
        e.kind = Expression::COLUMN;
        e.text = name;
      }
    } else {
      return fail("an expression");
    }
    std::size_t end = pos_ > 0 ? tokens_[pos_ - 1].offset : start;
    // The source text runs to the end of the last token consumed.
    end = token_end(pos_ - 1, end);
    e.source = std::string(text_.substr(start, end - start));
    return true;
  }

  // Offset just past token i in the statement text.
  std::size_t token_end(std::size_t i, std::size_t fallback) const {
    if (i >= tokens_.size()) return fallback;
    // The next token's offset bounds it; trailing blanks are trimmed.
    std::size_t next =
        i + 1 < tokens_.size() ? tokens_[i + 1].offset : text_.size();
    // The lexer skips nothing but whitespace between tokens, so trimming blanks back from the next
    // token finds the exact end of this one. The first test keeps the result from falling before
    // the token's start.
    while (next > tokens_[i].offset &&
           std::isspace(static_cast<unsigned char>(text_[next - 1])))
      --next;
    return next;
  }

  bool select(Statement &out) {
    Select_statement s;
    // At least one item is required. An alias needs AS: in SELECT a b the list ends after a, and
    // parse then rejects b.
    do {
      Select_item item;
      if (!expression(item.expr, 0)) return false;
      if (accept_keyword("AS")) {
        std::string alias;
        if (!name_or_string(alias, "an alias")) return false;
        item.alias = alias;
      }
      s.items.push_back(std::move(item));
    } while (accept_punct(','));
    if (accept_keyword("FROM")) {
      if (peek().kind == Token::STRING) {
        s.source = Select_statement::CSV_FILE;
        s.csv_path = peek().text;
        ++pos_;
      } else if (accept_keyword("SEQUENCE")) {
        s.source = Select_statement::SEQUENCE;
        if (!expect_punct('(')) return false;
        // Caught here for a clearer message; integer_value would refuse the '-' anyway, but only
        // with "a number". A count of 0 is accepted.
        if (is_punct('-')) return fail("a non-negative row count");
        if (!integer_value(false, s.sequence_count) || !expect_punct(')'))
          return false;
      } else {
        return fail("a quoted CSV file name or SEQUENCE(n)");
      }
    }
    out = std::move(s);
    return true;
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::string error_;
};

// "-- " (or "--" at the end) starts a comment to the end of the line when
// it begins a word: "a----b" stays text, so cleaning a statement and parsing
// it again gives the same statement.
bool starts_comment(std::string_view text, std::size_t pos, std::size_t start) {
  // Callers pass as start the index where the piece begins. There "--" counts as a comment
  // whatever precedes it, so one directly after a ';' is recognised. The last test reads pos - 1
  // only when pos is not start.
  auto blank = [&](std::size_t i) {
    return std::isspace(static_cast<unsigned char>(text[i])) != 0;
  };
  return text[pos] == '-' && pos + 1 < text.size() && text[pos + 1] == '-' &&
         (pos + 2 >= text.size() || blank(pos + 2)) &&
         (pos == start || blank(pos - 1));
}

// Moves pos past one statement; returns its text without the ';'.
std::string_view next_statement(std::string_view text, std::size_t &pos) {
  // A ';' inside a string literal or a comment does not end the statement, which is why both are
  // skipped whole before the ';' test.
  std::size_t start = pos;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '\'') {
      ++pos;
      while (pos < text.size() && text[pos] != '\'') {
        // Steps over an escaped character, so \' does not close the literal. If no closing quote
        // follows, the piece runs to the end of the text and the lexer reports the unterminated
        // literal.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        ++pos;
      }
      if (pos < text.size()) ++pos;  // '' is two literals back to back
      continue;
    }
    if (starts_comment(text, pos, start)) {
      while (pos < text.size() && text[pos] != '\n') ++pos;
      continue;
    }
    if (c == ';') {
      std::string_view piece = text.substr(start, pos - start);
      ++pos;
      return piece;
    }
    ++pos;
  }
  // The last statement needs no ';'. By now pos equals the text size, which ends the caller's
  // loop.
  return text.substr(start);
}

// Removes "-- " comments outside string literals, and surrounding blanks.
std::string clean(std::string_view piece) {
  // Scans literals the same way as next_statement; a change to one must be made in the other, or a
  // "--" inside a string could be cut out as a comment.
  std::string out;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    char c = piece[pos];
    if (c == '\'') {
      std::size_t start = pos++;
      while (pos < piece.size() && piece[pos] != '\'') {
        if (piece[pos] == '\\' && pos + 1 < piece.size()) ++pos;
        ++pos;
      }
      if (pos < piece.size()) ++pos;
      // Literals are copied with quotes and escapes intact, because read_string_literal decodes
      // them later and must do so only once.
      out.append(piece.substr(start, pos - start));
      continue;
    }
    // The newline that ends the comment is kept, so words on either side of it do not run
    // together.
    if (starts_comment(piece, pos, 0)) {
      while (pos < piece.size() && piece[pos] != '\n') ++pos;
      continue;
    }
    out += c;
    ++pos;
  }
  // The kept text is the half-open range from b to e. For a piece of blanks only, the two meet and
  // the result is empty.
  std::size_t b = 0, e = out.size();
  while (b < e && std::isspace(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

}  // namespace

std::vector<Parsed_statement> parse_statements(std::string_view text) {
  std::vector<Parsed_statement> result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Parsed_statement parsed;
    parsed.text = clean(next_statement(text, pos));
    // Drops empty pieces, such as those from ";;" or a lone comment, so they give no entry.
    // next_statement has already moved pos, so the loop still advances.
    if (parsed.text.empty()) continue;
    std::vector<Token> tokens;
    // Lexer and Parser hold views into parsed.text, so that string must neither change nor move
    // until parsing is done. It is moved into the result only afterwards.
    Lexer lexer(parsed.text);
    if (lexer.run(tokens, parsed.error)) {
      Parser parser(parsed.text, std::move(tokens));
      Statement s;
      if (parser.parse(s, parsed.error)) parsed.statement = std::move(s);
    }
    // Ensures that an entry without a statement has a non-empty error, so callers can rely on
    // finding one or the other.
    if (!parsed.statement && parsed.error.empty())
      parsed.error = "syntax error";
    result.push_back(std::move(parsed));
  }
  return result;
}

}  // namespace quarn
