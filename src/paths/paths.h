// Path templates and file-system helpers of the launcher (Win32 side).
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/failure.h"
#include "paths/template_expand.h"
#include "paths/wide_path.h"

// Makes the directory that every payload file is unpacked below full and canonical.
void normalise_target_directory(WidePath* target);
// The launcher's own path, its directory in short form where the volume has one: part of the
// launch, computed once, at its first use.
constexpr size_t OWN_PATH_UNITS = WIDE_PATH_UNITS + 1;
struct OwnPath {
  Utf16 path[OWN_PATH_UNITS];  // empty until computed
  Utf16 file_name[OWN_PATH_UNITS];
  Utf16 short_directory[OWN_PATH_UNITS + 1];
};
const Utf16* own_executable_path(OwnPath* own);
// `target` + "\" + the entry name (little-endian UTF-16 units in place in the image).
bool join_target_path(const WidePath& target, const uint8_t* name, size_t name_units,
                      WidePath* output);
