// Decimal digits of a number, most significant first, for the writers of messages and trace
// lines, which format numbers without the runtime's printf.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DECIMAL_DIGITS_MAX = 20;  // 2^64 - 1 has 20 digits

// Writes the digits of `value` into `digits`, padded with leading zeros to at least
// `minimum_digits` (at most DECIMAL_DIGITS_MAX), and returns how many there are.
inline size_t decimal_digits(uint64_t value, char (&digits)[DECIMAL_DIGITS_MAX],
                             size_t minimum_digits = 1) {
  char reversed[DECIMAL_DIGITS_MAX];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || (count < minimum_digits && count < DECIMAL_DIGITS_MAX));
  for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return count;
}
