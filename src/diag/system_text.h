#pragma once

#include <cstddef>

#include "text/utf16.h"

// The length of a system message once its trailing CR and LF units are dropped; spaces, a
// final period and line breaks inside the text stay.
inline size_t trimmed_system_text_length(const Utf16* text, size_t length) {
  while (length > 0 && (text[length - 1] == 13 || text[length - 1] == 10)) --length;
  return length;
}
