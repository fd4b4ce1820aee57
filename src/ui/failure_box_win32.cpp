// The GUI stub's box for a message that no stream carries. The window library is loaded only
// here, so that a launch that reports nothing, or reports to a stream, pays nothing for it. By
// the time it is shown the progress window and its thread are gone (the report clears its
// screen first).
#include <windows.h>

#include "diag/report_screen.h"
#include "image/settings.h"

namespace {

// A handle a write can reach: not absent, and a file, pipe or console, not a value inherited
// from a parent that means nothing here.
bool usable(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

template <typename Function>
Function bound(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

void show_if_unseen(unsigned long stream, const Utf16* text, size_t length) {
  if (usable(STD_ERROR_HANDLE) || usable(stream)) return;
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return;
  auto message_box = bound<int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT)>(user32, "MessageBoxW");
  auto window_station = bound<HWINSTA(WINAPI*)()>(user32, "GetProcessWindowStation");
  auto object_information =
      bound<BOOL(WINAPI*)(HANDLE, int, void*, DWORD, DWORD*)>(user32, "GetUserObjectInformationW");
  auto dpi_awareness = bound<HANDLE(WINAPI*)(HANDLE)>(user32, "SetThreadDpiAwarenessContext");
  if (message_box == nullptr || window_station == nullptr || object_information == nullptr) return;
  // A service or a task without a desktop would wait for ever on a box that no one can see.
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!object_information(window_station(), UOI_FLAGS, &flags, sizeof flags, &needed) ||
      !(flags.dwFlags & WSF_VISIBLE)) {
    return;
  }
  Utf16 box_text[8192 + 1];
  // Per-monitor aware, so that the box is drawn sharp on every monitor.
  if (dpi_awareness != nullptr) dpi_awareness(reinterpret_cast<HANDLE>(-4));
  if (length > sizeof box_text / sizeof box_text[0] - 1)
    length = sizeof box_text / sizeof box_text[0] - 1;
  for (size_t i = 0; i < length; ++i) box_text[i] = text[i];
  box_text[length] = 0;
  message_box(nullptr, box_text, embedded_descriptor().display_name,
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
