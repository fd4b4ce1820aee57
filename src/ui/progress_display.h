// What a stub shows of a long first start, as an object of its own: the GUI stub's window
// (progress_window_win32.cpp) and the console stub's line (progress_console_win32.cpp). The
// launch owns it; each stub's code uses its own part and leaves the other zero. Zero is the
// state before the first unpack: nothing shown, no thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "image/descriptor.h"
#include "paths/wide_path.h"
#include "ui/progress_math.h"

struct UnpackProgress;

// From the common controls' header, which the launch's other users need not see.
struct tagINITCOMMONCONTROLSEX;

// The calls of the libraries the window needs, bound once the window is due; the optional ones
// may be null on older systems.
struct WindowCalls {
  decltype(&RegisterClassExW) RegisterClassExW;
  decltype(&CreateWindowExW) CreateWindowExW;
  decltype(&DefWindowProcW) DefWindowProcW;
  decltype(&DestroyWindow) DestroyWindow;
  decltype(&ShowWindow) ShowWindow;
  decltype(&SetWindowPos) SetWindowPos;
  decltype(&PeekMessageW) PeekMessageW;
  decltype(&TranslateMessage) TranslateMessage;
  decltype(&DispatchMessageW) DispatchMessageW;
  decltype(&IsDialogMessageW) IsDialogMessageW;
  decltype(&MsgWaitForMultipleObjectsEx) MsgWaitForMultipleObjectsEx;
  decltype(&SendMessageW) SendMessageW;
  decltype(&SetWindowLongPtrW) SetWindowLongPtrW;
  decltype(&SetTimer) SetTimer;
  decltype(&SetFocus) SetFocus;
  decltype(&EnableWindow) EnableWindow;
  decltype(&GetSystemMenu) GetSystemMenu;
  decltype(&EnableMenuItem) EnableMenuItem;
  decltype(&GetForegroundWindow) GetForegroundWindow;
  decltype(&GetShellWindow) GetShellWindow;
  decltype(&GetDesktopWindow) GetDesktopWindow;
  decltype(&GetWindowThreadProcessId) GetWindowThreadProcessId;
  decltype(&GetLastInputInfo) GetLastInputInfo;
  decltype(&BeginPaint) BeginPaint;
  decltype(&EndPaint) EndPaint;
  decltype(&DrawIconEx) DrawIconEx;
  decltype(&GetDC) GetDC;
  decltype(&ReleaseDC) ReleaseDC;
  decltype(&DrawTextW) DrawTextW;
  decltype(&AdjustWindowRectEx) AdjustWindowRectEx;
  decltype(&SystemParametersInfoW) SystemParametersInfoW;
  decltype(&GetSystemMetrics) GetSystemMetrics;
  decltype(&MonitorFromPoint) MonitorFromPoint;
  decltype(&GetMonitorInfoW) GetMonitorInfoW;
  decltype(&GetCursorPos) GetCursorPos;
  decltype(&LoadCursorW) LoadCursorW;
  decltype(&AllowSetForegroundWindow) AllowSetForegroundWindow;
  decltype(&WaitForInputIdle) WaitForInputIdle;
  decltype(&CreateFontIndirectW) CreateFontIndirectW;
  decltype(&SelectObject) SelectObject;
  decltype(&DeleteObject) DeleteObject;
  BOOL(WINAPI* InitCommonControlsEx)(const tagINITCOMMONCONTROLSEX*);
  HRESULT(WINAPI* SHDefExtractIconW)(LPCWSTR, int, UINT, HICON*, HICON*, UINT);
  // Optional.
  HANDLE(WINAPI* SetThreadDpiAwarenessContext)(HANDLE);
  UINT(WINAPI* GetDpiForWindow)(HWND);
  BOOL(WINAPI* AdjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT);
  BOOL(WINAPI* SystemParametersInfoForDpi)(UINT, UINT, void*, UINT, UINT);
  int(WINAPI* GetSystemMetricsForDpi)(int, UINT);
  const wchar_t*(WINAPI* MB_GetString)(UINT);
};

// The GUI stub's progress window and its thread.
struct ProgressWindow {
  // Between the main thread and the window's thread, shared on purpose. The events, the start
  // tick and the progress are set by the main thread before the window's thread starts and only
  // read after; the thread's handle and id are the main thread's alone.
  HANDLE unpack_ended;  // set by the main thread once the last piece is handled
  // Set by the main thread once the child is up, or before a failure is reported: the window
  // goes, or is never shown.
  HANDLE window_over;
  HANDLE thread;
  DWORD thread_id;
  // When the unpack began, for the pace it keeps and for the user's input since.
  DWORD unpack_start_tick;
  // The payload's unpack (its own comment says how it is shared): the thread reads the counts
  // and asks for a stop there.
  UnpackProgress* progress;
  // Stored by the window's thread (release) before its window shows; `ui` is complete by then,
  // and the main thread reads `ui` only once it has loaded this as true (acquire).
  std::atomic<bool> shown;
  WindowCalls ui;

  // The window's own state, touched by its thread alone.
  HWND window;
  HWND name_label;
  HWND text_label;
  HWND bar;
  HWND cancel_button;
  HFONT text_font;
  HFONT name_font;
  HICON large_icon;
  HICON small_icon;
  UINT dpi;
  ProgressLayout layout;
  uint32_t bar_position;
  // Cleared once Cancel was taken or the unpack is complete; true while the window is made.
  bool cancel_over;
  wchar_t own_path[WIDE_PATH_UNITS];
};

// The console stub's line of progress and its thread.
struct ProgressLine {
  // Set by the main thread before the line's thread starts and only read after; the thread's
  // handle and id are the main thread's alone.
  HANDLE console;
  HANDLE line_over;
  HANDLE thread;
  DWORD thread_id;
  // The payload's unpack (its own comment says how it is shared): the thread reads the counts.
  const UnpackProgress* progress;
  // Touched by the line's thread alone: the units now on the line, for the next rewrite to
  // cover, and the text of the line.
  DWORD units;
  Utf16 line[TEXT_SETTING_UNITS + 16];
  Utf16 blank[TEXT_SETTING_UNITS + 16];
};

struct ProgressDisplay {
  ProgressWindow window;  // the GUI stub's
  ProgressLine line;      // the console stub's
};
