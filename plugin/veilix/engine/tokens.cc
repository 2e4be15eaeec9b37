#include "tokens.h"

#include <algorithm>
#include <stdexcept>

namespace veilix {

void Literal_token::generate(Random_engine &,
                             Token_context<std::string> &context) const {
  context.output->append(text_);
}

template <typename R, typename E>
Range_token<R, E>::Range_token(E low, E high, uint64_t count)
    : low_(low), high_(high), count_(count) {
  if (low > high) throw std::invalid_argument("range bounds out of order");
  if constexpr (std::is_same_v<E, char>) {
    n_ = static_cast<uint64_t>(static_cast<int>(high) - static_cast<int>(low)) +
         1;
  } else {
    const uint64_t span =
        static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    // The full 64-bit range has 2^64 values, one more than a 64-bit modulus
    // can express: it draws modulo 2^64 - 1 instead.
    n_ = span == UINT64_MAX ? span : span + 1;
  }
}

template <>
void Range_token<std::string, char>::generate(
    Random_engine &engine, Token_context<std::string> &context) const {
  const uint64_t n = n_;
  std::string &out = *context.output;
  const size_t start = out.size();
  out.resize(start + count_);
  char *p = out.data() + start;
  for (uint64_t i = 0; i < count_; ++i)
    p[i] = static_cast<char>(low_ + static_cast<char>(engine.draw_one(n)));
}

template class Range_token<std::string, char>;
template class Range_token<Int_vector, int64_t>;

namespace {

void append_padded(std::string &out, uint64_t value, int width) {
  const size_t start = out.size();
  out.resize(start + width);
  for (int i = width - 1; i >= 0; --i) {
    out[start + i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void Special_token::throw_short_ssn() {
  throw std::out_of_range("social security number shorter than 7 bytes");
}

void Special_token::generate_drawn(Random_engine &engine,
                                   Token_context<std::string> &context) const {
  std::string &out = *context.output;
  switch (kind_) {
    case PAN: {
      const int64_t n = length_ >= 1 ? length_ : 16;
      if (n < 2) throw std::out_of_range("card number shorter than 2 digits");
      const size_t start = out.size();
      out.resize(start + static_cast<size_t>(n));
      char *digits = out.data() + start;
      digits[0] = static_cast<char>('1' + engine.draw_one(9));
      for (int64_t i = 1; i < n - 1; ++i)
        digits[i] = static_cast<char>('0' + engine.draw_one(10));
      // Luhn: double every second digit counting from the rightmost of the
      // n - 1 digits, which is doubled itself.
      unsigned sum = 0;
      bool doubled = true;
      for (int64_t i = n - 2; i >= 0; --i, doubled = !doubled) {
        unsigned d = static_cast<unsigned>(digits[i] - '0');
        if (doubled) {
          d *= 2;
          if (d > 9) d -= 9;
        }
        sum += d;
      }
      digits[n - 1] = static_cast<char>('0' + (10 - sum % 10) % 10);
      return;
    }
    case SSN: {
      const uint64_t area = 900 + engine.draw_one(100);
      const uint64_t group = engine.draw_one(70);
      const uint64_t serial = engine.draw_one(10000);
      out.reserve(out.size() + 11);
      append_padded(out, area, 3);
      out.push_back('-');
      append_padded(out, group, 2);
      out.push_back('-');
      append_padded(out, serial, 4);
      return;
    }
    default:
      return;
  }
}

void Crop_token::generate(Random_engine &,
                          Token_context<std::string> &context) const {
  const std::string *input = context.input;
  if (input == nullptr) throw std::invalid_argument("masking without input");
  std::string &out = *context.output;
  const uint64_t length = input->size();
  // Margins come from non-negative 64-bit integers, so their sum cannot
  // wrap around.
  if (length <= margin1_ + margin2_) {
    if (inner_)
      out.append(*input);
    else
      out.append(length, mask_);
    return;
  }
  const char *in = input->data();
  const uint64_t middle = length - margin1_ - margin2_;
  out.reserve(out.size() + length);
  if (inner_) {
    out.append(in, margin1_);
    out.append(middle, mask_);
    out.append(in + margin1_ + middle, margin2_);
  } else {
    out.append(margin1_, mask_);
    out.append(in + margin1_, middle);
    out.append(margin2_, mask_);
  }
}

}  // namespace veilix
