#pragma once

#include <cstddef>

#include "text/utf16.h"

// The length of a system message once its trailing CR and LF units are dropped; spaces, a
// final period and line breaks inside the text stay.
inline size_t trimmed_system_text_length(const Utf16* text, size_t length) {
  while (length > 0 && (text[length - 1] == 13 || text[length - 1] == 10)) --length;
  return length;
}

// The units that an insert for the first argument takes at text[at]: "%1", and its "!...!"
// form where one follows; 0 when none starts there ("%10" is the tenth argument's).
inline size_t first_insert_units(const Utf16* text, size_t length, size_t at) {
  if (at + 1 >= length || text[at] != U16('%') || text[at + 1] != U16('1')) return 0;
  size_t end = at + 2;
  if (end < length && text[end] >= U16('0') && text[end] <= U16('9')) return 0;
  if (end < length && text[end] == U16('!')) {
    for (size_t i = end + 1; i < length; ++i) {
      if (text[i] == U16('!')) return i + 1 - at;
    }
  }
  return end - at;
}
