#include "unpack/final_path.h"

#include "paths/temporary_names.h"

bool final_path_of(FileSystem& file_system, FsHandle handle, WidePath* output) {
  size_t units = 0;
  return file_system.final_path(handle, output->units, WIDE_PATH_UNITS, &units).ok();
}

// Any thread may ask: the path read back is the caller's own, on its stack.
bool final_path_is(FileSystem& file_system, FsHandle handle, const Utf16* expected) {
  WidePath actual;
  if (!final_path_of(file_system, handle, &actual)) return false;
  size_t units = utf16_length(actual.units);
  return units == utf16_length(expected) && same_name(actual.units, expected, units);
}
