/*
 * Copies a path template to the output unchanged and joins payload entry names below the target
 * directory with one backslash. The directory helpers report success without touching the disk,
 * and the target directory stays as it was expanded.
 */
#include <windows.h>

#include "paths/paths.h"

// Placeholder until the paths module lands.
WidePath target_directory;

bool expand_path_template(Utf16* output, const Utf16* template_text, size_t capacity) {
  bounded_copy(output, capacity, template_text, utf16_length(template_text));
  return true;
}
bool append_known_folder(Utf16*, int, size_t) { return false; }
void normalise_target_directory() {}
const Utf16* own_executable_path() {
  static WidePath own;
  GetModuleFileNameW(nullptr, own.units, WIDE_PATH_UNITS);
  return own.units;
}
// The steps build on each other: the copy replaces old text in the output, then the backslash and
// the name are appended. The result is false when the name cannot be appended.
bool join_target_path(const uint8_t* name, size_t name_units, WidePath* output) {
  bounded_copy(output->units, WIDE_PATH_UNITS, target_directory.units,
               utf16_length(target_directory.units));
  bounded_append_text(output->units, WIDE_PATH_UNITS, L"\\");
  return try_append_le_bytes(output->units, WIDE_PATH_UNITS, name, name_units);
}
bool ensure_directory(const Utf16*) { return true; }
bool ensure_parent_directories(const Utf16*) { return true; }
