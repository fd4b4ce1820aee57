#pragma once

#include <cstdint>

#include "text/utf16.h"

// The checksum of the file's contents (0 read as 1), or 0 when the file cannot be read.
uint32_t file_checksum(const Utf16* path);
// The same for a file already open for reading (a Win32 handle), read from its start.
uint32_t handle_checksum(void* file);
