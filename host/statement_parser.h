// Splits a text into statements and parses each one.
//
// Statements end with ';' (the last one may omit it). String literals are in
// single quotes, with '' and backslash escapes (\n \t \r \0 \b \Z \\ \' \";
// any other escaped character stands for itself). Keywords are matched in
// any letter case. Never throws on bad input: each statement that does not
// parse carries one error text saying what was expected and where.
#ifndef QUARN_HOST_STATEMENT_PARSER_H
#define QUARN_HOST_STATEMENT_PARSER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statement.h"

namespace quarn {

struct Parsed_statement {
  std::string text;                    // the statement as written, trimmed
  std::optional<Statement> statement;  // set when it parsed
  std::string error;                   // otherwise: what is wrong, where
};

// Reads the string literal that starts at text[pos] == '\'', unescaping it
// into `out`; on success pos is just past the closing quote. False when the
// text ends before the literal does.
bool read_string_literal(std::string_view text, std::size_t &pos,
                         std::string &out);

// Every non-empty statement of `text`, in order.
std::vector<Parsed_statement> parse_statements(std::string_view text);

}  // namespace quarn

#endif
