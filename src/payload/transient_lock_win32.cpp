#include <windows.h>

#include "payload/transient_lock.h"

bool wait_out_transient_lock(uint32_t* attempt) {
  DWORD code = GetLastError();
  uint32_t wait_ms = transient_lock_wait_ms(*attempt);
  if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || wait_ms == 0) {
    SetLastError(code);
    return false;
  }
  ++*attempt;
  Sleep(wait_ms);
  return true;
}
