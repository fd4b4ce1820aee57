#include <windows.h>

#include "paths/paths.h"
#include "payload/payload.h"
#include "payload/stamp.h"

namespace {

// A directory, junction or link in a file's place never counts as the file.
constexpr DWORD NOT_A_PLAIN_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

WidePath probe_path;

// One metadata query; the content is never read, so size and stamp are all that is trusted.
bool file_carries_entry(const FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(probe_path.units, GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & NOT_A_PLAIN_FILE) return false;
  uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  if (size != entry.size) return false;
  uint64_t last_write = static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                        data.ftLastWriteTime.dwLowDateTime;
  return stamp_matches(last_write, entry.checksum);
}

}  // namespace

bool probe_cache() {
  if (payload_header.table_size == 0) return false;
  const uint8_t* cursor = payload_header.table_start;
  bool first_entry = true;
  for (;;) {
    FileEntry entry;
    if (!next_file_entry(&cursor, payload_header.table_end, &entry)) return false;
    if (!join_target_path(entry.name, entry.name_units, &probe_path)) return false;
    if (entry.flags & ENTRY_FLAG_AUX_STRING) return false;
    if (entry.checksum == 0) return false;
    if (!file_carries_entry(entry)) return false;
    if (first_entry && wide_path_is_empty(child_program_path)) {
      bounded_copy(child_program_path.units, WIDE_PATH_UNITS, probe_path.units,
                   utf16_length(probe_path.units));
    }
    if (entry_is_last(entry)) return table_ends_after_last(cursor, payload_header.table_end);
    first_entry = false;
  }
}
