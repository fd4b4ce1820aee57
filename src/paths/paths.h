// Path templates and file-system helpers of the launcher (Win32 side).
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/template_expand.h"
#include "paths/wide_path.h"

// The directory that every payload file is unpacked below; filled once at start-up.
extern WidePath target_directory;

void normalise_target_directory();
// The launcher's own path, its directory in short form where the volume has one.
const Utf16* own_executable_path();
// target_directory + "\" + the entry name (little-endian UTF-16 units in place in the image).
bool join_target_path(const uint8_t* name, size_t name_units, WidePath* output);
bool ensure_directory(const Utf16* path);
bool ensure_parent_directories(const Utf16* path);
