/* HMAC-SHA-256 under one key, for many messages that share a prefix.
 *
 * The key's inner and outer SHA-256 states (after the key XOR ipad and the
 * key XOR opad blocks) are made once, at construction, with libcrypto's
 * SHA-256; a message then costs only the hashing of its own bytes and one
 * outer block, and copying a state is a plain struct copy: no allocation
 * and no lock per message. (OpenSSL 3's EVP_MAC and EVP_MD_CTX copies
 * allocate a provider context every time.)
 *
 * Everything derived from the key (the pads, the pad states, the prefix
 * state) lives on a Secret_page, wiped when this object goes. What the
 * hashing leaves outside it is wiped before each call returns: the
 * constructor wipes its callees' stack and the vector registers, finish the
 * vector registers (wipe_key_traces, secret_key.h).
 *
 * Not thread-safe: one object per statement (or per thread).
 */
#ifndef VEILIX_ENGINE_KEY_HMAC_SHA256_H
#define VEILIX_ENGINE_KEY_HMAC_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secret_key.h"

namespace veilix {

class Hmac_sha256 {
 public:
  static constexpr size_t size = 32;

  explicit Hmac_sha256(const Secret_key &key);
  ~Hmac_sha256();

  Hmac_sha256(const Hmac_sha256 &) = delete;
  Hmac_sha256 &operator=(const Hmac_sha256 &) = delete;

  /* Starts a prefix: the message so far is empty. */
  void begin();
  /* Appends `bytes` to the prefix. */
  void update(std::string_view bytes);
  /* out = HMAC-SHA-256(key, prefix || suffix). The prefix stays, so one
   * prefix serves any number of suffixes. */
  void finish(std::string_view suffix, unsigned char out[size]);

 private:
  struct States;  // SHA-256 states, on page_
  /* Makes the pad states of `key` in `s`; kept out of line, so that its
   * frame and SHA-256's lie below the constructor's, which wipes them. */
  static void make_pad_states(States &s, const Secret_key &key);

  Secret_page page_;
  States *states_;
};

}  // namespace veilix

#endif
