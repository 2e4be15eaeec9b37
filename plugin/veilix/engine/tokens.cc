/*
 * Appends pieces to a generated value: fixed text, card and social security numbers, and masked
 * input. Special_token's inline write_piece hands the drawn kinds and short mask inputs to the
 * helpers here. These size the output to `at` plus the piece's length and then write in place, so
 * what earlier tokens wrote stays as it is.
 */
#include "tokens.h"

#include <cstring>
#include <stdexcept>

namespace veilix {

void Literal_token::generate(Random_engine &,
                             Token_context<std::string> &context) const {
  context.output->append(text_);
}

namespace {

void write_padded(char *to, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    to[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void Special_token::write_short_ssn_mask(std::string_view input,
                                         std::string &out, size_t at) {
  // The mask itself takes 7 bytes, so with a shorter input the second copy would run past the
  // resized output.
  if (input.size() < 7)
    throw std::out_of_range("social security number shorter than 7 bytes");
  out.resize(at + input.size());
  char *to = out.data() + at;
  std::memcpy(to, input.data(), input.size());
  // Copied last so that it covers the first 7 input bytes: 123-45-67 becomes XXX-XX-67.
  std::memcpy(to, "XXX-XX-", 7);
}

void Special_token::write_drawn(Random_engine &engine, std::string &out,
                                size_t at) const {
  switch (kind_) {
    case PAN: {
      const int64_t length = length_ >= 1 ? length_ : 16;
      if (length < 2)
        throw std::out_of_range("card number shorter than 2 digits");
      const size_t n = static_cast<size_t>(length);
      out.resize(at + n);
      char *to = out.data() + at;
      // draw_one takes the number of values, so 9 gives 0 to 8 and the first digit is not zero.
      to[0] = static_cast<char>('1' + engine.draw_one(9));
      for (size_t i = 1; i < n - 1; ++i)
        to[i] = static_cast<char>('0' + engine.draw_one(10));
      // Luhn: double every second digit counting from the rightmost of the
      // n - 1 digits, which is doubled itself.
      unsigned sum = 0;
      bool doubled = true;
      for (size_t i = n - 1; i-- > 0; doubled = !doubled) {
        unsigned d = static_cast<unsigned>(to[i] - '0');
        if (doubled) {
          d *= 2;
          if (d > 9) d -= 9;
        }
        sum += d;
      }
      // The outer % 10 turns 10 into 0 when sum is already a multiple of ten.
      to[n - 1] = static_cast<char>('0' + (10 - sum % 10) % 10);
      return;
    }
    case SSN: {
      const uint64_t area = 900 + engine.draw_one(100);
      const uint64_t group = engine.draw_one(70);
      const uint64_t serial = engine.draw_one(10000);
      out.resize(at + 11);
      char *to = out.data() + at;
      write_padded(to, area, 3);
      to[3] = '-';
      write_padded(to + 4, group, 2);
      to[6] = '-';
      write_padded(to + 7, serial, 4);
      return;
    }
    default:
      out.resize(at);
      return;
  }
}

void Crop_token::generate(Random_engine &engine,
                          Token_context<std::string> &context) const {
  if (context.input == nullptr)
    throw std::invalid_argument("masking without input");
  // The engine getter is passed only to fit write_piece's signature; cropping does not call it.
  write_piece(engine_ref(engine), *context.input, *context.output,
              context.output->size());
}

}  // namespace veilix
