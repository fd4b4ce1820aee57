// Path templates and file-system helpers of the launcher (Win32 side).
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/wide_path.h"

// The directory that every payload file is unpacked below; filled once at start-up.
extern WidePath target_directory;

// Expands `template_text` into `output` (capacity in units, terminator included). False on a
// failure the caller reports; values that do not fit end the process.
bool expand_path_template(Utf16* output, const Utf16* template_text, size_t capacity);
// Appends the shell folder `csidl` to the text in `output`; false when the platform has none.
bool append_known_folder(Utf16* output, int csidl, size_t capacity);

void normalise_target_directory();
// The launcher's own path, its directory in short form where the volume has one.
const Utf16* own_executable_path();
// target_directory + "\" + the entry name (little-endian UTF-16 units in place in the image).
bool join_target_path(const uint8_t* name, size_t name_units, WidePath* output);
bool ensure_directory(const Utf16* path);
bool ensure_parent_directories(const Utf16* path);
