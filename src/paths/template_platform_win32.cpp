/*
 * Answers the template expander's questions with single Win32 calls and keeps no state between
 * them. Buffer sizes pass through a clamp first, because these calls count in 32 bits.
 */
#include <shlobj.h>
#include <windows.h>

#include "paths/template_platform.h"

static_assert(FOLDER_PROFILE == CSIDL_PROFILE && FOLDER_LOCAL_APPDATA == CSIDL_LOCAL_APPDATA,
              "folder ids are the shell's");
static_assert(KNOWN_FOLDER_UNITS == MAX_PATH, "the shell writes at most MAX_PATH units");

namespace {

DWORD platform_size(size_t capacity) {
  return capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
}

}  // namespace

size_t platform_temp_path(Utf16* output, size_t capacity) {
  return GetTempPathW(platform_size(capacity), output);
}

size_t platform_module_path(Utf16* output, size_t capacity) {
  return GetModuleFileNameW(nullptr, output, platform_size(capacity));
}

bool platform_known_folder(int csidl, Utf16 (&folder)[KNOWN_FOLDER_UNITS]) {
  // S_FALSE, the answer for a valid id whose folder does not exist, must count as none, so
  // SUCCEEDED would be too weak a test.
  return SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK;
}

uint32_t platform_process_id() { return GetCurrentProcessId(); }

uint64_t platform_performance_counter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart);
}

uint64_t platform_system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The cast comes before the shift, since a 32-bit value cannot be shifted by 32.
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
