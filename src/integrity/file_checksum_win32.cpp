#include <windows.h>

#include "integrity/checksum.h"
#include "integrity/file_checksum.h"

namespace {

// Reads go through a buffer on the caller's stack, so that the checksum needs no shared state.
// Large pieces keep the number of reads small; beyond 64 KiB the time hardly changes.
constexpr DWORD READ_PIECE_SIZE = 0x10000;

}  // namespace

// The contents are read with ReadFile rather than through a mapping: a fault while reading
// (storage going away) is then a failed call, not an exception in the middle of the scan, and
// the reads measured several times faster than the mapping under Wine.
uint32_t file_checksum(const Utf16* path) {
  HANDLE file = CreateFileW(
      path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  uint32_t checksum = handle_checksum(file);
  CloseHandle(file);
  return checksum;
}

uint32_t handle_checksum(void* file) {
  LARGE_INTEGER size;
  LARGE_INTEGER start = {};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      !SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return 0;
  }
  uint8_t piece[READ_PIECE_SIZE];
  uint32_t crc = 0;
  uint64_t remaining = static_cast<uint64_t>(size.QuadPart);
  while (remaining > 0) {
    DWORD wanted = remaining < READ_PIECE_SIZE ? static_cast<DWORD>(remaining) : READ_PIECE_SIZE;
    DWORD got = 0;
    // A failed read, or a file that ends before its size, is unreadable.
    if (!ReadFile(file, piece, wanted, &got, nullptr) || got == 0 || got > wanted) return 0;
    crc = continue_checksum(crc, piece, got);
    remaining -= got;
  }
  return nonzero_checksum(crc);
}
