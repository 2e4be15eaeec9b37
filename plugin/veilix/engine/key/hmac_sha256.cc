// libcrypto's SHA256_* calls are deprecated in OpenSSL 3 in favour of EVP,
// whose context copies allocate; these are still libcrypto's own SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "hmac_sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <new>

namespace veilix {

struct Hmac_sha256::States {
  SHA256_CTX inner_pad;  // after key XOR ipad
  SHA256_CTX outer_pad;  // after key XOR opad
  SHA256_CTX prefix;     // inner_pad and the prefix's bytes
  SHA256_CTX work;
  unsigned char inner_digest[SHA256_DIGEST_LENGTH];
  unsigned char pad[SHA256_CBLOCK];
};

__attribute__((noinline)) void Hmac_sha256::make_pad_states(
    States &s, const Secret_key &key) {
  unsigned char *pad = s.pad;
  for (size_t i = 0; i < SHA256_CBLOCK; ++i)
    pad[i] = static_cast<unsigned char>(
        (i < Secret_key::size ? key.bytes()[i] : 0) ^ 0x36);
  SHA256_Init(&s.inner_pad);
  SHA256_Update(&s.inner_pad, pad, SHA256_CBLOCK);
  for (size_t i = 0; i < SHA256_CBLOCK; ++i)
    pad[i] = static_cast<unsigned char>(
        (i < Secret_key::size ? key.bytes()[i] : 0) ^ 0x5c);
  SHA256_Init(&s.outer_pad);
  SHA256_Update(&s.outer_pad, pad, SHA256_CBLOCK);
  OPENSSL_cleanse(pad, SHA256_CBLOCK);
}

Hmac_sha256::Hmac_sha256(const Secret_key &key)
    : page_(sizeof(States)), states_(new (page_.data()) States) {
  static_assert(Secret_key::size <= SHA256_CBLOCK,
                "a key longer than a block would be hashed first");
  static_assert(size == SHA256_DIGEST_LENGTH);
  make_pad_states(*states_, key);
  wipe_key_traces();
  begin();
}

// The page is wiped by its own destructor; States is trivially
// destructible.
Hmac_sha256::~Hmac_sha256() = default;

void Hmac_sha256::begin() { states_->prefix = states_->inner_pad; }

void Hmac_sha256::update(std::string_view bytes) {
  SHA256_Update(&states_->prefix, bytes.data(), bytes.size());
}

void Hmac_sha256::finish(std::string_view suffix, unsigned char out[size]) {
  States &s = *states_;
  s.work = s.prefix;
  SHA256_Update(&s.work, suffix.data(), suffix.size());
  SHA256_Final(s.inner_digest, &s.work);
  s.work = s.outer_pad;
  SHA256_Update(&s.work, s.inner_digest, sizeof s.inner_digest);
  SHA256_Final(out, &s.work);
  // SHA-256 leaves the pad states it started from in vector registers.
  wipe_key_registers();
}

}  // namespace veilix
