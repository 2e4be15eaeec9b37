/* Text helpers of the user and group search.
 *
 * Values from a login (its name, a DN found in the directory) reach a search
 * filter or a DN only through these escapes, so that they can never change
 * the structure of the filter or the DN they are placed in.
 */
#ifndef DIRGATE_SEARCH_H
#define DIRGATE_SEARCH_H

#include <string>
#include <string_view>

#include "status.h"

namespace dirgate {

/* The text up to the first "@", or all of it when there is none. A null
 * pointer gives the empty text. */
std::string name_before_at(const char *name);

/* Escapes a value for a search filter, in place: "\" -> "\5c", "(" -> "\28",
 * ")" -> "\29", "*" -> "\2a", NUL -> "\00"; every other byte is kept. */
void escape_filter_value(std::string &value);

/* Escapes a value for use as an attribute value of one RDN, in place: the
 * characters "," "+" "\"" "\\" "<" ">" ";" "=" are preceded by "\", a
 * leading "#" or blank and a trailing blank are preceded by "\", and NUL
 * becomes "\00". */
void escape_rdn_value(std::string &value);

/* Whether `a` and `b` are the same text but for the letter case of ASCII
 * letters (attribute names and filter forms are told apart so). */
bool same_text_any_case(std::string_view a, std::string_view b);

/* What a filter's placeholders stand for, each already escaped for a
 * filter: {UA} the login name up to an "@", {UN} the whole login name, {UD}
 * the user's DN. */
struct Filter_values {
  std::string ua;
  std::string un;
  std::string ud;
};
/* `filter` with every {UA}, {UN} and {UD} replaced by its value, in one pass
 * from left to right: a value put in is never read again for placeholders,
 * so a login name holding "{UD}" stays that text. */
std::string fill_filter(const std::string &filter, const Filter_values &values);
/* The values for a login: its name and (may be empty) DN, escaped. */
Filter_values filter_values(const std::string &name, const std::string &dn);

/* Checks that `filter`, with its placeholders filled in, is a search filter
 * libldap can encode (its own parser, without any traffic). Fails (SETTINGS,
 * with libldap's code) when it is not. */
Status check_search_filter(const std::string &filter);

/* The group name an attribute value carries: when the value parses as a DN,
 * the value of its first RDN's first attribute with the DN's escapes undone
 * ("CN=Admins,OU=x" gives "Admins", "cn=Night\2C Shift,dc=x" gives
 * "Night, Shift"), cut at a zero byte as values read from an entry are; a
 * value written in "#" hexadecimal form stays in that form. A value that is
 * not a DN gives the whole value. Fails (GROUP_SEARCH), with `name` empty,
 * when `value` is null or empty. */
Status group_from_dn(const char *value, std::string &name);

}  // namespace dirgate

#endif
