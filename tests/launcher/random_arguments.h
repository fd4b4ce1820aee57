// Random troublesome arguments for the quoting tests; the platform's own splitter judges what
// the quoting makes of them.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "text/utf16.h"

using Text = std::basic_string<Utf16>;

// The units that quoting has to get right, backslashes weighted up, plus non-ASCII units
// (a surrogate pair's halves included, which may come out alone).
inline Utf16 random_unit(std::mt19937& random, bool allow_quote) {
  static const Utf16 units[] = {U16(' '),
                                U16('\t'),
                                U16('"'),
                                U16('\\'),
                                U16('\\'),
                                U16('\\'),
                                U16('a'),
                                U16('b'),
                                U16('\n'),
                                U16('\v'),
                                U16('\r'),
                                static_cast<Utf16>(0x00E9),
                                static_cast<Utf16>(0x4E2D),
                                static_cast<Utf16>(0xD83D),
                                static_cast<Utf16>(0xDE00)};
  for (;;) {
    Utf16 unit = units[random() % (sizeof units / sizeof units[0])];
    if (allow_quote || unit != U16('"')) return unit;
  }
}

inline Text random_argument(std::mt19937& random, size_t max_length) {
  Text argument;
  size_t length = random() % (max_length + 1);
  for (size_t i = 0; i < length; ++i) argument += random_unit(random, true);
  return argument;
}

// Argument 0 is read without escapes, so it is kept free of double quotes and does not end in
// a backslash, as a module path never does.
inline Text random_argument_zero(std::mt19937& random) {
  Text argument = U16("C:");
  size_t length = random() % 12;
  for (size_t i = 0; i < length; ++i) argument += random_unit(random, false);
  return argument + U16("p.exe");
}

inline std::vector<Text> random_arguments(std::mt19937& random) {
  std::vector<Text> arguments{random_argument_zero(random)};
  size_t count = random() % 8;
  for (size_t i = 0; i < count; ++i) arguments.push_back(random_argument(random, 10));
  return arguments;
}
