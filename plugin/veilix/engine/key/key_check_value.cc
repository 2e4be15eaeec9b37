#include "key_check_value.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace veilix {

std::string key_check_value(const Secret_key &key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.bytes(), static_cast<int>(Secret_key::size),
           reinterpret_cast<const unsigned char *>(KEY_CHECK_LABEL.data()),
           KEY_CHECK_LABEL.size(), mac, &size) == nullptr) {
    // libcrypto fails only when it cannot allocate its context.
    throw std::bad_alloc();
  }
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
