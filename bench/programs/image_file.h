// The payload image as the floor programs see it: read from a packed launcher (found through
// its descriptor and the section table) or from a bare image file, through one read-only
// mapping, the way the launcher reads its own.
#pragma once

#include <cstdint>

#include "image/image_format.h"

struct MappedImage {
  const uint8_t* image;
  uint64_t size;
  PayloadHeader header;
  uint32_t entries;
  uint64_t content_bytes;  // the sum of the entries' sizes
};

// Maps `path` and checks the header and the table; prints the reason and returns false when
// either is wrong.
bool map_image_file(const wchar_t* path, MappedImage* mapped);

// The entry's name as a NUL-terminated wide string; false when it does not fit.
bool entry_name(const FileEntry& entry, wchar_t* out, size_t capacity);
