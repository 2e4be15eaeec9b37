#include "key_check_value.h"

#include <openssl/crypto.h>

#include "hmac_sha256.h"

namespace veilix {

std::string key_check_value(const Secret_key &key) {
  // Our own HMAC, whose key states live on a secret page; libcrypto's
  // one-shot HMAC would copy the key into its ordinary heap.
  Hmac_sha256 hmac(key);
  unsigned char mac[Hmac_sha256::size];
  hmac.finish(KEY_CHECK_LABEL, mac);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text(8, '0');
  for (size_t i = 0; i < 4; ++i) {
    text[2 * i] = HEX[mac[i] >> 4];
    text[2 * i + 1] = HEX[mac[i] & 0x0f];
  }
  // The rest of the MAC is a keyed value that is shown to nobody.
  OPENSSL_cleanse(mac, sizeof mac);
  return text;
}

}  // namespace veilix
