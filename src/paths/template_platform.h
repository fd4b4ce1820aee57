// What the template expander asks of the platform. The launcher's answers are in
// template_platform_win32.cpp; tests and fuzzers link fakes in their place, so that they run the
// expander itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

// Shell folder ids (CSIDL values) of the folders that templates name.
constexpr int FOLDER_PROFILE = 40;
constexpr int FOLDER_LOCAL_APPDATA = 28;
constexpr size_t KNOWN_FOLDER_UNITS = 260;

// Writes the temporary-files folder and a terminator at `output`, given `capacity` units.
// Returns the platform's answer unexamined: the length written, 0 on failure, or the size it
// would need when that is more than `capacity`.
size_t platform_temp_path(Utf16* output, size_t capacity);
// Writes the launcher's own full path at `output`, given `capacity` units. Returns the length
// written, 0 on failure, `capacity` or more when the path was cut.
size_t platform_module_path(Utf16* output, size_t capacity);
// The current path of the shell folder `csidl`, NUL-terminated; false when there is none.
bool platform_known_folder(int csidl, Utf16 (&folder)[KNOWN_FOLDER_UNITS]);
uint32_t platform_process_id();
uint64_t platform_performance_counter();
// The system time in 100-ns units since 1601-01-01 UTC.
uint64_t platform_system_time();
