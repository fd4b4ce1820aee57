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
// What an open file's metadata says, asked without the volume's identity: on some platforms
// (Wine among them) that part of the classic query costs a millisecond a file.
struct FileFacts {
  uint32_t attributes;
  uint64_t size;
  uint64_t last_write;  // FILETIME units
  uint32_t links;
};
bool read_file_facts(void* handle, FileFacts* facts);
// Deletes what `handle` has open (opened with DELETE access), through the handle itself, so
// that it is exactly what was checked and never what a name leads to by then; a folder goes
// only when empty. Closes the handle either way.
bool delete_opened(void* handle);
