#include <windows.h>

#include "paths/temporary_names.h"
#include "unpack/final_path.h"

bool final_path_of(void* handle, WidePath* output) {
  DWORD length = GetFinalPathNameByHandleW(handle, output->units, WIDE_PATH_UNITS,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length != 0 && length < WIDE_PATH_UNITS;
}

// Any thread may ask: the path read back is the caller's own, on its stack.
bool final_path_is(void* handle, const Utf16* expected) {
  WidePath actual;
  if (!final_path_of(handle, &actual)) return false;
  size_t units = utf16_length(actual.units);
  return units == utf16_length(expected) && same_name(actual.units, expected, units);
}
