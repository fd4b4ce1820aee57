#pragma once

#include <cstdint>

#include "fs/file_system.h"
#include "text/utf16.h"

// The checksum of the file's contents (0 read as 1), or 0 when the file cannot be read.
uint32_t file_checksum(FileSystem& file_system, const Utf16* path);
// The same for a plain file standing at `path` itself: a link in its place is not followed and,
// like a folder, has no checksum (0).
uint32_t plain_file_checksum(FileSystem& file_system, const Utf16* path);
