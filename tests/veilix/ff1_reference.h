/* FF1 (NIST SP 800-38G, algorithm 7) written step by step for tests, with
 * OpenSSL's BIGNUM for the numbers and AES-CBC with a zero IV as the
 * round function's PRF: a reference that shares nothing with the engine's
 * arithmetic, its block layout or its caches. Slow; for tests only. */
#ifndef VEILIX_TESTS_FF1_REFERENCE_H
#define VEILIX_TESTS_FF1_REFERENCE_H

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ff1_reference {

using Bytes = std::vector<unsigned char>;
using Numerals = std::vector<uint8_t>;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// BN_new starts at zero, which num_radix relies on: it adds into the number without setting it
// first.
inline Bn bn() { return Bn(BN_new(), BN_free); }

// Horner's rule, most significant numeral first: {1, 2, 3} in radix 10 goes 0, 1, 12, 123.
inline Bn num_radix(const Numerals &x, size_t from, size_t count,
                    unsigned radix) {
  Bn r = bn();
  for (size_t i = from; i < from + count; ++i) {
    BN_mul_word(r.get(), radix);
    BN_add_word(r.get(), x[i]);
  }
  return r;
}

// Fills from the last place backwards: BN_div_word leaves the quotient in x and returns the
// remainder. 123 with count 5 in radix 10 gives {0, 0, 1, 2, 3}. The work is done on a copy, so
// the caller's number survives.
inline Numerals str_radix(const BIGNUM *value, size_t count, unsigned radix) {
  Bn x(BN_dup(value), BN_free);
  Numerals out(count);
  for (size_t i = count; i-- > 0;)
    out[i] = static_cast<uint8_t>(BN_div_word(x.get(), radix));
  return out;
}

/* AES-CBC with a zero IV over `data`; the last block. */
inline Bytes cbc_mac(const Bytes &key, const Bytes &data) {
  // A length other than 16 or 24 selects AES-256, which reads 32 bytes of key.
  const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const unsigned char iv[16] = {};
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv);
  // Without padding the data has to be whole 16-byte blocks, and the update call then writes the
  // full output with no final call.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size());
  int length = 0;
  EVP_EncryptUpdate(ctx.get(), out.data(), &length, data.data(),
                    static_cast<int>(data.size()));
  return Bytes(out.end() - 16, out.end());
}

/* FF1.Encrypt(key, tweak, x) over `radix`; the key is AES-128, -192 or
 * -256 by its length. */
inline Numerals reference_encrypt(const Bytes &key, const Bytes &tweak,
                                  unsigned radix, const Numerals &x) {
  // For odd n the right half is the longer one: n = 19 gives u = 9, v = 10.
  const size_t n = x.size(), u = n / 2, v = n - u, t = tweak.size();
  Bn modulus_v = bn(), base = bn(), exponent = bn();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(),
                                                      BN_CTX_free);
  BN_set_word(base.get(), radix);
  BN_set_word(exponent.get(), v);
  BN_exp(modulus_v.get(), base.get(), exponent.get(), ctx.get());
  BN_sub_word(modulus_v.get(), 1);
  // Bytes needed for radix^v - 1, the largest value of the longer half. Radix 10 with v = 5: 99999
  // has 17 bits, so b = 3 and d = 8. Taking 1 off first matters at powers of two: 256 would need 9
  // bits, 255 needs 8.
  const size_t b = (BN_num_bits(modulus_v.get()) + 7) / 8;
  const size_t d = 4 * ((b + 3) / 4) + 4;
  Bytes p = {1,
             2,
             1,
             static_cast<unsigned char>(radix >> 16),
             static_cast<unsigned char>(radix >> 8),
             static_cast<unsigned char>(radix),
             10,
             static_cast<unsigned char>(u % 256)};
  // Two 32-bit big-endian lengths after the eight bytes above make p exactly one block.
  for (size_t value : {n, t})
    for (int shift = 24; shift >= 0; shift -= 8)
      p.push_back(static_cast<unsigned char>(value >> shift));

  const auto middle = x.begin() + static_cast<std::ptrdiff_t>(u);
  Numerals a(x.begin(), middle), bb(middle, x.end());
  for (unsigned i = 0; i < 10; ++i) {
    Bytes q = tweak;
    // Zeros that make tweak, padding, round byte and number end on a block. t = 10 and b = 3 give
    // 14, so 2 zeros and 16 bytes in total; the outer % 16 adds none when it already fits.
    q.resize(t + (16 - (t + b + 1) % 16) % 16, 0);
    q.push_back(static_cast<unsigned char>(i));
    Bytes number(b);
    BN_bn2binpad(num_radix(bb, 0, bb.size(), radix).get(), number.data(),
                 static_cast<int>(b));
    q.insert(q.end(), number.begin(), number.end());
    Bytes pq = p;
    pq.insert(pq.end(), q.begin(), q.end());
    const Bytes r = cbc_mac(key, pq);
    Bytes s = r;
    // Runs when d exceeds 16, as with b = 13 and d = 20. With a zero IV, cbc_mac over a single
    // block is plain AES of it.
    for (unsigned j = 1; s.size() < d; ++j) {
      Bytes block = r;
      block[15] ^= static_cast<unsigned char>(j);
      const Bytes e = cbc_mac(key, block);
      s.insert(s.end(), e.begin(), e.end());
    }
    Bn y(BN_bin2bn(s.data(), static_cast<int>(d), nullptr), BN_free);
    // Here a holds u numerals in even rounds and v in odd ones, and the sum that replaces it keeps
    // that length.
    const size_t m = i % 2 == 0 ? u : v;
    Bn modulus = bn(), c = bn();
    BN_set_word(exponent.get(), m);
    BN_exp(modulus.get(), base.get(), exponent.get(), ctx.get());
    BN_mod_add(c.get(), num_radix(a, 0, a.size(), radix).get(), y.get(),
               modulus.get(), ctx.get());
    a = bb;
    bb = str_radix(c.get(), m, radix);
  }
  // Ten is an even number of swaps, so a is back to u numerals and bb to v.
  a.insert(a.end(), bb.begin(), bb.end());
  return a;
}

}  // namespace ff1_reference

#endif
