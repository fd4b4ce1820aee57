#include <windows.h>

#include "integrity/checksum.h"
#include "integrity/file_checksum.h"

uint32_t file_checksum(const Utf16* path) {
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart == -1) {
    CloseHandle(file);
    return 0;
  }
  uint32_t crc = 0;
  if (size.QuadPart > 0) {
    // The size just read is the mapping's size: a read-only mapping of a file that has shrunk
    // since then fails instead of leaving a view shorter than the bytes the CRC would read.
    HANDLE mapping =
        CreateFileMappingW(file, nullptr, PAGE_READONLY, size.HighPart, size.LowPart, nullptr);
    if (mapping == nullptr) {
      CloseHandle(file);
      return 0;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
      CloseHandle(mapping);
      CloseHandle(file);
      return 0;
    }
    crc = buffer_checksum(view, static_cast<uint64_t>(size.QuadPart));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
  CloseHandle(file);
  return nonzero_checksum(crc);
}
