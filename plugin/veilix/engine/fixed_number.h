/* Non-negative integers of at most N 32-bit limbs in fixed storage, with
 * the few operations that FF1's numeral-string arithmetic needs: multiply
 * by a small number and add, add, subtract, compare, remainder (by a small
 * divisor through a precomputed reciprocal, or by long division), and
 * conversion from and to big-endian bytes. For numbers below 2^128, which
 * the compiler's 128-bit integers hold, Wide_divisor divides by a
 * precomputed reciprocal too.
 *
 * Nothing allocates. A result that would need more than N limbs breaks a
 * precondition (checked by assert); the callers size N for their largest
 * numbers. Plain values: no sharing, no locking.
 */
#ifndef VEILIX_ENGINE_FIXED_NUMBER_H
#define VEILIX_ENGINE_FIXED_NUMBER_H

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace veilix {

/* Limbs least significant first; limbs at and above `size` are not read. */
template <size_t N>
struct Fixed_number {
  uint32_t limb[N];
  size_t size = 0;  // significant limbs; 0 for zero

  static Fixed_number of(uint64_t value) {
    Fixed_number x;
    x.limb[0] = static_cast<uint32_t>(value);
    if constexpr (N > 1) x.limb[1] = static_cast<uint32_t>(value >> 32);
    x.size = value == 0 ? 0 : (value >> 32) == 0 ? 1 : 2;
    assert(x.size <= N);
    return x;
  }
  /* The value of a number of at most two limbs. */
  uint64_t word() const {
    assert(size <= 2);
    return size == 0   ? 0
           : size == 1 ? limb[0]
                       : uint64_t{limb[1]} << 32 | limb[0];
  }
  void trim() {
    while (size > 0 && limb[size - 1] == 0) --size;
  }
  size_t bit_length() const {
    return size == 0 ? 0 : (size - 1) * 32 + std::bit_width(limb[size - 1]);
  }
};

template <size_t N>
int compare(const Fixed_number<N> &a, const Fixed_number<N> &b) {
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  for (size_t i = a.size; i-- > 0;)
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  return 0;
}

/* x = x * mul + add. */
template <size_t N>
void mul_add(Fixed_number<N> &x, uint32_t mul, uint32_t add) {
  uint64_t carry = add;
  for (size_t i = 0; i < x.size; ++i) {
    const uint64_t p = uint64_t{x.limb[i]} * mul + carry;
    x.limb[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  if (carry != 0) {
    assert(x.size < N);
    x.limb[x.size++] = static_cast<uint32_t>(carry);
  }
  x.trim();  // mul = 0
}

/* a = a + b. */
template <size_t N>
void add(Fixed_number<N> &a, const Fixed_number<N> &b) {
  const size_t size = std::max(a.size, b.size);
  uint64_t carry = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint64_t s = uint64_t{i < a.size ? a.limb[i] : 0} +
                       (i < b.size ? b.limb[i] : 0) + carry;
    a.limb[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  a.size = size;
  if (carry != 0) {
    assert(a.size < N);
    a.limb[a.size++] = static_cast<uint32_t>(carry);
  }
}

/* a = a - b; requires a >= b. */
template <size_t N>
void subtract(Fixed_number<N> &a, const Fixed_number<N> &b) {
  assert(compare(a, b) >= 0);
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size; ++i) {
    const uint64_t d =
        uint64_t{a.limb[i]} - (i < b.size ? b.limb[i] : 0) - borrow;
    a.limb[i] = static_cast<uint32_t>(d);
    borrow = d >> 63;
  }
  a.trim();
}

/* Division by a fixed divisor in 1..2^32-1 through a multiplication with
 * its precomputed reciprocal floor((2^64 - 1) / d) instead of a division
 * instruction: for x < 2^64 the estimate x * reciprocal / 2^64 is the
 * quotient or one below it, so one correction step gives the exact result. */
class Small_divisor {
 public:
  Small_divisor() = default;
  explicit Small_divisor(uint32_t d) : d_(d), reciprocal_(~uint64_t{0} / d) {
    assert(d != 0);
  }

  uint32_t value() const { return static_cast<uint32_t>(d_); }

  /* x mod d, with x / d in *quotient. */
  uint64_t divide(uint64_t x, uint64_t *quotient) const {
    uint64_t q = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(x) * reciprocal_) >> 64);
    uint64_t r = x - q * d_;
    if (r >= d_) {
      r -= d_;
      ++q;
    }
    *quotient = q;
    return r;
  }

  /* x = x / d; returns x mod d. */
  template <size_t N>
  uint64_t divide(Fixed_number<N> &x) const {
    uint64_t rem = 0;
    for (size_t i = x.size; i-- > 0;) {
      uint64_t q;
      rem = divide((rem << 32) | x.limb[i], &q);
      x.limb[i] = static_cast<uint32_t>(q);
    }
    x.trim();
    return rem;
  }

  /* x mod d. */
  template <size_t N>
  uint64_t remainder(const Fixed_number<N> &x) const {
    uint64_t rem = 0, q;
    for (size_t i = x.size; i-- > 0;) rem = divide((rem << 32) | x.limb[i], &q);
    return rem;
  }

 private:
  uint64_t d_ = 1;
  uint64_t reciprocal_ = ~uint64_t{0};
};

using Uint128 = unsigned __int128;

/* The value of a number of at most four limbs. */
template <size_t N>
Uint128 to_uint128(const Fixed_number<N> &x) {
  assert(x.size <= 4);
  Uint128 value = 0;
  for (size_t i = x.size; i-- > 0;) value = value << 32 | x.limb[i];
  return value;
}

/* Division of numbers below 2^128 by a fixed divisor in 2..2^126 - 1
 * through a multiplication with its precomputed reciprocal
 * floor((2^128 - 1) / d): the estimate floor(x * reciprocal / 2^128) is the
 * quotient or up to two below it, so at most two correction steps give the
 * exact result. The bound on d keeps the remainder before correction (below
 * 3d) inside 128 bits. Four 64-bit multiplications instead of a 128-bit
 * division, which the compiler leaves to a slow library call. */
class Wide_divisor {
 public:
  Wide_divisor() = default;
  explicit Wide_divisor(Uint128 d) : d_(d), reciprocal_(~Uint128{0} / d) {
    assert(d >= 2 && (d >> 126) == 0);
  }

  Uint128 value() const { return d_; }

  /* x mod d, with x / d in *quotient. */
  Uint128 divide(Uint128 x, Uint128 *quotient) const {
    // A divisor above 2^64 has a reciprocal and a quotient below 2^64:
    // half the products.
    Uint128 q, r;
    if ((reciprocal_ >> 64) == 0) {
      const uint64_t narrow =
          high_product(x, static_cast<uint64_t>(reciprocal_));
      q = narrow;
      r = x - Uint128{narrow} * static_cast<uint64_t>(d_) -
          (Uint128{narrow} * static_cast<uint64_t>(d_ >> 64) << 64);
    } else {
      q = high_product(x, reciprocal_);
      r = x - q * d_;
    }
    while (r >= d_) {
      r -= d_;
      ++q;
    }
    *quotient = q;
    return r;
  }

 private:
  /* floor(a * b / 2^128). */
  static Uint128 high_product(Uint128 a, Uint128 b) {
    const uint64_t a0 = static_cast<uint64_t>(a),
                   a1 = static_cast<uint64_t>(a >> 64);
    const uint64_t b0 = static_cast<uint64_t>(b),
                   b1 = static_cast<uint64_t>(b >> 64);
    const Uint128 p00 = Uint128{a0} * b0, p01 = Uint128{a0} * b1;
    const Uint128 p10 = Uint128{a1} * b0, p11 = Uint128{a1} * b1;
    const Uint128 middle =
        (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
    return p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
  }
  static uint64_t high_product(Uint128 a, uint64_t b) {
    const uint64_t a0 = static_cast<uint64_t>(a),
                   a1 = static_cast<uint64_t>(a >> 64);
    return static_cast<uint64_t>(
        (Uint128{a1} * b + ((Uint128{a0} * b) >> 64)) >> 64);
  }

  Uint128 d_ = 2;
  Uint128 reciprocal_ = ~Uint128{0} / 2;
};

/* r = x mod m for a modulus of two limbs or more and x >= m: long division
 * (Knuth's algorithm D), keeping only the remainder. */
template <size_t N>
void long_remainder(const Fixed_number<N> &x, const Fixed_number<N> &m,
                    Fixed_number<N> &r) {
  const size_t n = m.size;
  const size_t k = x.size;
  assert(n >= 2 && k >= n);
  // Normalise: shift both so that the modulus' top limb has its top bit
  // set; the quotient estimates below are then at most two too large.
  const int s = std::countl_zero(m.limb[n - 1]);
  uint32_t vn[N], un[N + 1];
  for (size_t i = n - 1; i > 0; --i)
    vn[i] = (m.limb[i] << s) | (s != 0 ? m.limb[i - 1] >> (32 - s) : 0);
  vn[0] = m.limb[0] << s;
  un[k] = s != 0 ? x.limb[k - 1] >> (32 - s) : 0;
  for (size_t i = k - 1; i > 0; --i)
    un[i] = (x.limb[i] << s) | (s != 0 ? x.limb[i - 1] >> (32 - s) : 0);
  un[0] = x.limb[0] << s;

  for (size_t j = k - n + 1; j-- > 0;) {
    const uint64_t top = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
    uint64_t qhat = top / vn[n - 1];
    uint64_t rhat = top % vn[n - 1];
    while (qhat > 0xFFFFFFFF ||
           qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat > 0xFFFFFFFF) break;
    }
    // un[j .. j+n] -= qhat * vn
    int64_t borrow = 0;
    int64_t t;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      t = int64_t{un[i + j]} - borrow - static_cast<int64_t>(p & 0xFFFFFFFF);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
    }
    t = int64_t{un[j + n]} - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    if (t < 0) {  // qhat was still one too large: add the modulus back
      uint64_t carry = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      un[j + n] += static_cast<uint32_t>(carry);
    }
  }
  for (size_t i = 0; i + 1 < n; ++i)
    r.limb[i] = (un[i] >> s) | (s != 0 ? un[i + 1] << (32 - s) : 0);
  r.limb[n - 1] = un[n - 1] >> s;
  r.size = n;
  r.trim();
}

/* r = x mod m (m nonzero); `small` divides by m when m has one limb. */
template <size_t N>
void reduce(const Fixed_number<N> &x, const Fixed_number<N> &m,
            const Small_divisor &small, Fixed_number<N> &r) {
  assert(m.size != 0);
  if (compare(x, m) < 0) {
    r = x;
  } else if (m.size == 1) {
    assert(small.value() == m.limb[0]);
    r = Fixed_number<N>::of(small.remainder(x));
  } else {
    long_remainder(x, m, r);
  }
}

/* Writes x < 2^(8 * count) as `count` bytes, most significant first. */
template <size_t N>
void to_bytes(const Fixed_number<N> &x, unsigned char *out, size_t count) {
  assert(x.bit_length() <= 8 * count);
  for (size_t j = 0; j < count; ++j) {
    const size_t i = j / 4;
    out[count - 1 - j] =
        i < x.size ? static_cast<unsigned char>(x.limb[i] >> (8 * (j % 4))) : 0;
  }
}

/* The number that `count` bytes (a multiple of 4, most significant first)
 * stand for. */
template <size_t N>
void from_bytes(const unsigned char *bytes, size_t count, Fixed_number<N> &x) {
  assert(count % 4 == 0 && count / 4 <= N);
  x.size = count / 4;
  for (size_t k = 0; k < x.size; ++k) {
    const unsigned char *p = bytes + count - 4 * (k + 1);
    x.limb[k] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
  x.trim();
}

}  // namespace veilix

#endif
