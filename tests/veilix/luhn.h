/* The Luhn check of a string of decimal digits, written independently of the
 * engine's card-number token so that tests can check its output. */
#ifndef VEILIX_TESTS_LUHN_H
#define VEILIX_TESTS_LUHN_H

#include <string>

inline bool luhn_valid(const std::string &digits) {
  unsigned sum = 0;
  bool doubled = false;
  for (size_t i = digits.size(); i-- > 0; doubled = !doubled) {
    unsigned d = static_cast<unsigned>(digits[i] - '0');
    if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

#endif
