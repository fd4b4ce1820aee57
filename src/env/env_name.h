// Variable names are 8-bit ASCII literals of the launcher; the platform wants UTF-16.
#pragma once

#include <cstddef>

#include "text/utf16.h"

constexpr size_t ENV_NAME_UNITS = 40;          // the name buffer of get, set and unset
constexpr size_t ENV_RUNTIME_NAME_UNITS = 64;  // the name buffer of the runtime updates

// Widens `text` byte by byte through the runtime's multibyte conversion into `output`
// (capacity in units, terminator included). Ends the process when the text does not fit or a
// byte does not become exactly one unit.
void widen_ascii(const char* text, Utf16* output, size_t capacity);
