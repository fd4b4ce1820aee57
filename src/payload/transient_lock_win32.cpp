#include <windows.h>

#include "payload/transient_lock.h"

namespace {

bool is_ordinary_file(const Utf16* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

bool wait_out_transient_lock(uint32_t* attempt, const Utf16* path) {
  DWORD code = GetLastError();
  uint32_t wait_ms = transient_lock_wait_ms(*attempt);
  bool passing =
      code == ERROR_SHARING_VIOLATION || (code == ERROR_ACCESS_DENIED && is_ordinary_file(path));
  if (!passing || wait_ms == 0) {
    SetLastError(code);
    return false;
  }
  ++*attempt;
  Sleep(wait_ms);
  return true;
}

bool delete_with_retry(const Utf16* path) {
  uint32_t attempt = 0;
  while (!DeleteFileW(path)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    if (!wait_out_transient_lock(&attempt, path)) return false;
  }
  return true;
}
