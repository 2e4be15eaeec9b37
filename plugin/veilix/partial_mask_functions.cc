/* The partial masks of contact data: mask_email, mask_phone and mask_ipv4,
 * whose exports are made from their rows in function_list.h.
 *
 *   mask_email(text)       the first character of the local part and of
 *       the domain and the domain's last label stay, every other character
 *       becomes '*': john.smith@example.com -> j*********@e******.com. A
 *       text that is not an address (one '@' that is neither first nor
 *       last, a domain with a dot inside it) becomes one '*' per character.
 *   mask_phone(text)       every ASCII digit but the last four becomes 'X';
 *       separators, blanks and a leading '+' stay.
 *   mask_ipv4(text [, bits])  the dotted address with all but its first
 *       `bits` bits (24 when not given, 0..32) set to 0: 192.168.17.42 ->
 *       192.168.17.0. A text that is not four decimal octets 0..255
 *       without leading zeros gives NULL, as a bits value outside 0..32.
 *
 * mask_email counts characters in the text's character set: code points in
 * utf8mb4 and utf8mb3, bytes in the single-byte sets. mask_email and
 * mask_phone declare their result in the text's character set, mask_ipv4
 * latin1. NULL gives NULL; the empty text masks to the empty text.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame.h"
#include "host/plugin.h"
#include "host/udf.h"

namespace veilix {
namespace {

constexpr Arg_spec EMAIL_TABLE[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},  // text
};
constexpr Arg_spec PHONE_TABLE[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},  // text
};
constexpr Arg_spec IPV4_TABLE[] = {
    {true, true, QUARN_STRING_RESULT, 0, 0},  // text
    {false, false, QUARN_INT_RESULT, 0, 32},  // leading bits kept
};

constexpr int64_t DEFAULT_IPV4_BITS = 24;

/* The state of a mask_email or mask_phone call: how the text's characters
 * are counted, and the buffer of the last row's result. */
class Partial_mask_call final : public Tagged_state<Partial_mask_call> {
 public:
  bool utf8 = false;  // the text is UTF-8: a character is a code point
  std::string result;
};

bool is_utf8_charset(std::string_view name) {
  return name == "utf8mb4" || name == "utf8mb3" || name == "utf8";
}

/* The call state, with the character counting of argument 1's character
 * set (check_and_declare has read it already; a set the service does not
 * name counts bytes). */
void bind_partial_mask(udf_init *initid, udf_args *args) {
  auto call = std::make_unique<Partial_mask_call>();
  void *charset = nullptr;
  if (udf_metadata_service *service = udf_metadata.load();
      service != nullptr &&
      service->argument_get(args, "charset", 0, &charset) == 0 &&
      charset != nullptr)
    call->utf8 = is_utf8_charset(static_cast<const char *>(charset));
  install_call_state(std::move(call), initid);
}

/* The number of characters of `text`: in UTF-8 every byte that does not
 * continue a sequence starts one, so a malformed text still counts each
 * byte at most once. */
size_t characters(std::string_view text, bool utf8) {
  if (!utf8) return text.size();
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

/* The byte length of the first character of the non-empty `text`. */
size_t first_character(std::string_view text, bool utf8) {
  size_t n = 1;
  if (utf8)
    while (n < text.size() &&
           (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
      ++n;
  return n;
}

/* Appends the first character of the non-empty `part`, then one '*' for
 * each of its other characters. */
void keep_first(std::string_view part, bool utf8, std::string &out) {
  const size_t first = first_character(part, utf8);
  out.append(part.substr(0, first));
  out.append(characters(part.substr(first), utf8), '*');
}

void mask_email(std::string_view text, bool utf8, std::string &out) {
  out.clear();
  const size_t at = text.find('@');
  const bool one_at = at != std::string_view::npos && at != 0 &&
                      text.find('@', at + 1) == std::string_view::npos;
  const std::string_view domain =
      one_at ? text.substr(at + 1) : std::string_view();
  const size_t dot = domain.rfind('.');
  if (!one_at || dot == std::string_view::npos || dot == 0 ||
      dot + 1 == domain.size()) {
    out.append(characters(text, utf8), '*');
    return;
  }
  keep_first(text.substr(0, at), utf8, out);
  out.push_back('@');
  keep_first(domain.substr(0, dot), utf8, out);
  out.append(domain.substr(dot));
}

void mask_phone(std::string_view text, std::string &out) {
  out.assign(text);
  size_t digits = 0;
  for (char c : text) digits += c >= '0' && c <= '9';
  if (digits <= 4) return;
  size_t to_mask = digits - 4;
  for (size_t i = 0; to_mask != 0; ++i)
    if (out[i] >= '0' && out[i] <= '9') {
      out[i] = 'X';
      --to_mask;
    }
}

/* The address of a dotted IPv4 text: four decimal octets 0..255, each of
 * one to three digits without a leading zero, and nothing else. */
std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t address = 0;
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet != 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    const size_t width = i - start;
    if (width == 0 || value > 255 || (width > 1 && text[start] == '0'))
      return std::nullopt;
    address = address << 8 | value;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

/* Writes the dotted form of `address` and returns its length (7..15). */
size_t format_ipv4(uint32_t address, char *out) {
  char *p = out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = address >> shift & 0xFF;
    if (shift != 24) *p++ = '.';
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
  }
  return static_cast<size_t>(p - out);
}

/* The empty text keeps a value: the host's own buffer, terminated. */
char *empty_result(char *result, unsigned long *length) {
  result[0] = '\0';
  *length = 0;
  return result;
}

/* mask_email (EMAIL) and mask_phone: the mask of a text, which keeps no
 * token between rows. */
template <bool EMAIL>
char *partial_mask_row(udf_init *initid, udf_args *args, char *result,
                       unsigned long *length, unsigned char *is_null,
                       unsigned char *) {
  if (args_yield_null(args, EMAIL ? EMAIL_TABLE : PHONE_TABLE) ||
      args->args[0] == nullptr)
    return null_result(is_null);
  Partial_mask_call *call = checked_state<Partial_mask_call>(initid);
  if (call == nullptr) return null_result(is_null);
  const std::string_view text = string_argument(args, 0);
  if (text.empty()) return empty_result(result, length);
  if constexpr (EMAIL)
    mask_email(text, call->utf8, call->result);
  else
    mask_phone(text, call->result);
  *length = call->result.size();
  return call->result.data();
}

char *mask_ipv4_row(udf_init *, udf_args *args, char *result,
                    unsigned long *length, unsigned char *is_null,
                    unsigned char *) {
  if (args_yield_null(args, IPV4_TABLE) || args->args[0] == nullptr)
    return null_result(is_null);
  const std::optional<uint32_t> address = parse_ipv4(string_argument(args, 0));
  if (!address) return null_result(is_null);
  const int64_t bits =
      args->arg_count == 2 ? int_argument(args, 1) : DEFAULT_IPV4_BITS;
  const uint32_t kept = bits == 0 ? 0 : *address & ~uint32_t{0} << (32 - bits);
  *length = format_ipv4(kept, result);
  return result;
}

}  // namespace
}  // namespace veilix

using namespace veilix;

VEILIX_PARTIAL_MASK_FUNCTIONS(VEILIX_DEFINE_FUNCTION, VEILIX_DEFINE_ALIAS)
