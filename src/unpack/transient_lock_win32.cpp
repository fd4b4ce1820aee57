#include <windows.h>

#include "unpack/transient_lock.h"

namespace {

// A folder in the way, or no file at all (a folder we may not write to), stays as it is; a file
// that another process holds open, or is deleting, goes away by waiting.
bool is_ordinary_file(const Utf16* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  }
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool wait_if_passing(uint32_t* attempt, DWORD code, bool passing) {
  uint32_t wait_ms = transient_lock_wait_ms(*attempt);
  if (!passing || wait_ms == 0) {
    SetLastError(code);
    return false;
  }
  ++*attempt;
  Sleep(wait_ms);
  return true;
}

}  // namespace

bool wait_out_transient_lock(uint32_t* attempt, const Utf16* path) {
  DWORD code = GetLastError();
  return wait_if_passing(
      attempt, code,
      code == ERROR_SHARING_VIOLATION || (code == ERROR_ACCESS_DENIED && is_ordinary_file(path)));
}

bool wait_out_transient_lock_on_folder(uint32_t* attempt) {
  DWORD code = GetLastError();
  return wait_if_passing(attempt, code,
                         code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED);
}

bool delete_with_retry(const Utf16* path) {
  uint32_t attempt = 0;
  while (!DeleteFileW(path)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    if (!wait_out_transient_lock(&attempt, path)) return false;
  }
  return true;
}
