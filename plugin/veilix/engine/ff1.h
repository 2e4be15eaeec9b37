/* FF1 format-preserving encryption (NIST SP 800-38G) with AES.
 *
 * A string of numerals (values 0..radix-1) encrypts to a string of the same
 * length and radix; decryption with the same key and tweak gives it back.
 * The tweak is any byte string (empty allowed); a different tweak gives an
 * unrelated ciphertext.
 *
 * Domain: radix 2..36, length from min_length(radix) (the least n with
 * radix^n >= 1,000,000, the standard's smallest domain: 6 for radix 10, 20
 * for radix 2, 4 for radix 36) to MAX_LENGTH (128 numerals for any radix).
 *
 * AES comes from OpenSSL's libcrypto (one ECB context, keyed once by
 * set_key and reused); the numeral-string arithmetic works in fixed-size
 * buffers, so encrypt and decrypt allocate nothing.
 *
 * Key material: the AES key schedule, whose first round keys are the key's
 * bytes, lives in libcrypto's cipher context, which libcrypto allocates on
 * the ordinary heap (so it is in a core dump while the object lives).
 * set_key wipes what the key expansion left on the stack and in the vector
 * registers, and encrypt and decrypt wipe the round keys AES leaves in the
 * vector registers (secret_key.h).
 *
 * Thread-safety: none; one object serves one thread at a time (each SQL
 * statement has its own). The destructor frees the AES context, which
 * cleanses its key schedule, and wipes the object's own key-dependent
 * state.
 */
#ifndef VEILIX_ENGINE_FF1_H
#define VEILIX_ENGINE_FF1_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace veilix {

class Ff1_cipher {
 public:
  static constexpr unsigned MIN_RADIX = 2;
  static constexpr unsigned MAX_RADIX = 36;
  static constexpr size_t MAX_LENGTH = 128;
  static constexpr uint64_t MIN_DOMAIN = 1000000;

  /* The least length whose domain radix^n holds MIN_DOMAIN values; 0 for a
   * radix outside MIN_RADIX..MAX_RADIX. */
  static size_t min_length(unsigned radix);

  /* Throws std::bad_alloc when libcrypto cannot make the AES context. */
  Ff1_cipher();
  ~Ff1_cipher();
  Ff1_cipher(const Ff1_cipher &) = delete;
  Ff1_cipher &operator=(const Ff1_cipher &) = delete;

  /* Keys the cipher with AES-128, -192 or -256 by `length` (16, 24 or 32
   * bytes). The bytes are not kept beyond the AES key schedule. False for
   * another length or when libcrypto refuses; the cipher is then unkeyed. */
  bool set_key(const unsigned char *key, size_t length);
  bool keyed() const;

  /* Encrypts (decrypts) the `n` numerals at `in` into `out` (which may be
   * `in` itself). False, with `out` untouched, when the cipher is unkeyed,
   * the radix is outside 2..36, n is outside min_length(radix)..MAX_LENGTH,
   * a numeral is not below the radix, the tweak has 2^32 bytes or more (or
   * is null with a length), or libcrypto fails. */
  bool encrypt(unsigned radix, const unsigned char *tweak, size_t tweak_length,
               const uint8_t *in, size_t n, uint8_t *out);
  bool decrypt(unsigned radix, const unsigned char *tweak, size_t tweak_length,
               const uint8_t *in, size_t n, uint8_t *out);

 private:
  struct State;  // the AES context and what is cached between calls

  /* crypt_numerals, then the key's traces in registers wiped. */
  bool crypt(bool decrypting, unsigned radix, const unsigned char *tweak,
             size_t tweak_length, const uint8_t *in, size_t n, uint8_t *out);
  bool crypt_numerals(bool decrypting, unsigned radix,
                      const unsigned char *tweak, size_t tweak_length,
                      const uint8_t *in, size_t n, uint8_t *out);

  std::unique_ptr<State> state_;
};

}  // namespace veilix

#endif
