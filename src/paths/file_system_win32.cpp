#include <windows.h>

#include "diag/abort.h"
#include "paths/paths.h"

void normalise_target_directory(WidePath* target) {
  WidePath full;
  DWORD length = GetFullPathNameW(target->units, WIDE_PATH_UNITS, full.units, nullptr);
  if (length == 0 || length >= WIDE_PATH_UNITS) process_abort();
  bounded_copy(target->units, WIDE_PATH_UNITS, full.units, length);
}

const Utf16* own_executable_path(OwnPath* own) {
  Utf16* own_path = own->path;
  Utf16* own_file_name = own->file_name;
  Utf16* short_directory = own->short_directory;
  if (own_path[0] != 0) return own_path;
  DWORD length = GetModuleFileNameW(nullptr, own_path, OWN_PATH_UNITS);
  // Our own module always has a path; one that fills the buffer was cut.
  if (length == 0 || length >= OWN_PATH_UNITS) process_abort();

  bool has_file_name = false;
  for (size_t i = length; i > 0; --i) {
    if (own_path[i - 1] == U16('\\')) {
      own_path[i - 1] = 0;
      bounded_copy(own_file_name, OWN_PATH_UNITS, own_path + i, length - i);
      has_file_name = true;
      break;
    }
  }

  DWORD needed = GetShortPathNameW(own_path, nullptr, 0);
  if (needed != 0) {
    // A short form that long could never fit the path buffer.
    if (needed > OWN_PATH_UNITS) process_abort();
    DWORD written = GetShortPathNameW(own_path, short_directory, needed);
    if (written >= needed) process_abort();
    if (written != 0) bounded_copy(own_path, OWN_PATH_UNITS, short_directory, written);
  }

  if (has_file_name) {
    bounded_append(own_path, OWN_PATH_UNITS, U16("\\"), 1);
    bounded_append_text(own_path, OWN_PATH_UNITS, own_file_name);
  }
  return own_path;
}
