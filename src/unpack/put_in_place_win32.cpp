#include "image/stamp.h"
#include "integrity/file_checksum.h"
#include "unpack/put_in_place.h"
#include "unpack/transient_lock.h"

FILETIME stamp_for(uint32_t checksum) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t stamped = stamp_last_write_time(
      static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime, checksum);
  return {static_cast<DWORD>(stamped), static_cast<DWORD>(stamped >> 32)};
}

void stamp_file(const Utf16* path, uint32_t checksum) {
  HANDLE file = CreateFileW(path, FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME last_write = stamp_for(checksum);
  SetFileTime(file, nullptr, nullptr, &last_write);
  CloseHandle(file);
}

Placement move_into_place(const Utf16* from, const Utf16* to, uint32_t checksum) {
  // The target is read after the first failed try and after the last, not after each: a large
  // file would be read again for every wait.
  auto target_is_entry = [to, checksum] { return checksum != 0 && file_checksum(to) == checksum; };
  uint32_t attempt = 0;
  bool accepted = false;
  for (;;) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING)) return Placement::moved;
    if (attempt == 0) {
      DWORD code = GetLastError();
      accepted = target_is_entry();
      SetLastError(code);
      if (accepted) break;
    }
    if (!wait_out_transient_lock(&attempt, to)) {
      accepted = attempt > 0 && target_is_entry();
      break;
    }
  }
  delete_with_retry(from);
  return accepted ? Placement::accepted : Placement::refused;
}
