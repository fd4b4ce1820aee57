// UTF-16 text as UTF-8 bytes, for messages written to a redirected stream.
#pragma once

#include <cstddef>

#include "text/utf16.h"

// The most bytes one call can need per code point: four, for a pair of surrogates.
constexpr size_t UTF8_MAX_SEQUENCE = 4;

// Encodes text[*position, length) as UTF-8 into `out`, as far as whole code points fit in `room`
// bytes, and advances *position past what was encoded. A surrogate without its other half
// becomes U+FFFD, so that every unit of the text shows up as something. Returns the bytes
// written.
size_t encode_utf8(const Utf16* text, size_t length, size_t* position, char* out, size_t room);
