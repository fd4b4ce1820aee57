#pragma once

#include <cstdint>

#include "fs/file_system.h"
#include "text/utf16.h"

// The checksum of the contents of the plain file standing at `path` itself (0 read as 1), or 0
// when it cannot be read. A link in its place is not followed and, like a folder, has none.
uint32_t file_checksum(FileSystem& file_system, const Utf16* path);
