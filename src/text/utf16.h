// UTF-16 text as the platform hands it over. On Windows wchar_t is the UTF-16 code unit; the
// host build uses char16_t so that the same pure code runs natively in tests and fuzzers.
#pragma once

#include <cstddef>

#if defined(_WIN32)
using Utf16 = wchar_t;
#define U16_LITERAL(text) L##text
#else
using Utf16 = char16_t;
#define U16_LITERAL(text) u##text
#endif
// Two levels, so that a macro naming a string literal is expanded before the prefix is added.
#define U16(text) U16_LITERAL(text)

static_assert(sizeof(Utf16) == 2, "UTF-16 code units are two bytes");

inline size_t utf16_length(const Utf16* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}
