/* A key's check value: a short text that tells two keys apart and shows
 * nothing of either.
 *
 * The check value is the first 4 bytes of
 * HMAC-SHA-256(key, "veilix key check value") (the label's 22 ASCII bytes,
 * no terminator), written as 8 lower-case hexadecimal digits. Anyone who
 * holds a key file can compute it, for example with
 *   printf %s 'veilix key check value' |
 *     openssl dgst -sha256 -mac HMAC -macopt hexkey:$(head -1 k)
 * and compare the first 8 digits. Two different keys share a check value
 * only by chance (1 in 2^32). The value shows nothing of the key: the only
 * way back is to try keys, 2^256 of them.
 *
 * Thread-safe. Computed with Hmac_sha256, on a secret page of its own;
 * throws std::bad_alloc when that page cannot be mapped.
 */
#ifndef VEILIX_ENGINE_KEY_KEY_CHECK_VALUE_H
#define VEILIX_ENGINE_KEY_KEY_CHECK_VALUE_H

#include <string>
#include <string_view>

#include "secret_key.h"

namespace veilix {

inline constexpr std::string_view KEY_CHECK_LABEL = "veilix key check value";

/* The 8 hex digits of `key`'s check value. */
std::string key_check_value(const Secret_key &key);

}  // namespace veilix

#endif
