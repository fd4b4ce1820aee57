// Fixed UTF-16 buffers that never truncate: a text is copied or appended only when it fits
// with its terminator, otherwise the process ends through the abort.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

constexpr size_t WIDE_PATH_UNITS = 4096;

struct WidePath {
  Utf16 units[WIDE_PATH_UNITS];
};

// Copies `length` units of `source` to `buffer` (capacity in units, terminator included).
void bounded_copy(Utf16* buffer, size_t capacity, const Utf16* source, size_t length);
// Appends `length` units after the text already in `buffer`.
void bounded_append(Utf16* buffer, size_t capacity, const Utf16* source, size_t length);
// Appends NUL-terminated `source`.
void bounded_append_text(Utf16* buffer, size_t capacity, const Utf16* source);
// Appends `length` little-endian UTF-16 units read from unaligned bytes (payload names).
void bounded_append_le_bytes(Utf16* buffer, size_t capacity, const uint8_t* source, size_t length);
// Returns false instead of aborting when the units do not fit.
bool try_append_le_bytes(Utf16* buffer, size_t capacity, const uint8_t* source, size_t length);

inline bool wide_path_is_empty(const WidePath& path) { return path.units[0] == 0; }
