// The progress window of a long first start. It lives on a thread of its own, as the main
// thread decodes and the writer writes. The window library, the common controls and the
// graphics calls are loaded only once the window is due, so that a warm start and a short
// first start load no module they did not load before; every such call goes through `ui`.
// The window owns the screen only while the unpack goes well: before any message is written
// the main thread ends it, and waits until its thread is gone, so that a message box never
// shares the screen with it, and never loads the window library while that thread may still
// hold the loader.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shlobj.h>

#include <type_traits>

#include "diag/diag.h"
#include "diag/report_screen.h"
#include "diag/trace.h"
#include "image/settings.h"
#include "ui/program_kind.h"
#include "ui/progress_display.h"
#include "ui/progress_math.h"
#include "ui/progress_resources.h"
#include "ui/progress_window.h"
#include "ui/window_checkpoint.h"
#include "unpack/payload.h"
#include "unpack/unpack_progress.h"

namespace {

// How long the window waits for the child's first window before it goes anyway.
constexpr DWORD CHILD_READY_WAIT_MS = 10000;
constexpr UINT_PTR PROGRESS_TIMER = 1;
constexpr UINT PROGRESS_TIMER_MS = 100;
constexpr int NAME_ID = 101;
constexpr int TEXT_ID = 102;
constexpr int BAR_ID = 103;
const wchar_t WINDOW_CLASS[] = L"onefile progress";
// Per-monitor aware, second version, and the first where that one is missing.
const HANDLE PER_MONITOR_AWARE_V2 = reinterpret_cast<HANDLE>(-4);
const HANDLE PER_MONITOR_AWARE = reinterpret_cast<HANDLE>(-3);

// The two calls the display's header writes out by hand, to spare its readers these headers.
static_assert(std::is_same<decltype(WindowCalls::InitCommonControlsEx),
                           decltype(&::InitCommonControlsEx)>::value,
              "the common controls' call as their header has it");
static_assert(
    std::is_same<decltype(WindowCalls::SHDefExtractIconW), decltype(&::SHDefExtractIconW)>::value,
    "the shell's call as its header has it");

template <typename Function>
bool bind(HMODULE module, const char* name, Function* function) {
  *function =
      reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return *function != nullptr;
}

bool bind_window_calls(WindowCalls& ui) {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  HMODULE gdi32 = LoadLibraryW(L"gdi32.dll");
  HMODULE comctl32 = LoadLibraryW(L"comctl32.dll");
  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (user32 == nullptr || gdi32 == nullptr || comctl32 == nullptr || shell32 == nullptr) {
    return false;
  }
  bool all = true;
#define REQUIRED(module, name) all = bind(module, #name, &ui.name) && all
  REQUIRED(user32, RegisterClassExW);
  REQUIRED(user32, CreateWindowExW);
  REQUIRED(user32, DefWindowProcW);
  REQUIRED(user32, DestroyWindow);
  REQUIRED(user32, ShowWindow);
  REQUIRED(user32, SetWindowPos);
  REQUIRED(user32, PeekMessageW);
  REQUIRED(user32, TranslateMessage);
  REQUIRED(user32, DispatchMessageW);
  REQUIRED(user32, IsDialogMessageW);
  REQUIRED(user32, MsgWaitForMultipleObjectsEx);
  REQUIRED(user32, SendMessageW);
  REQUIRED(user32, SetWindowLongPtrW);
  REQUIRED(user32, SetTimer);
  REQUIRED(user32, SetFocus);
  REQUIRED(user32, EnableWindow);
  REQUIRED(user32, GetSystemMenu);
  REQUIRED(user32, EnableMenuItem);
  REQUIRED(user32, GetForegroundWindow);
  REQUIRED(user32, GetShellWindow);
  REQUIRED(user32, GetDesktopWindow);
  REQUIRED(user32, GetWindowThreadProcessId);
  REQUIRED(user32, GetLastInputInfo);
  REQUIRED(user32, BeginPaint);
  REQUIRED(user32, EndPaint);
  REQUIRED(user32, DrawIconEx);
  REQUIRED(user32, GetDC);
  REQUIRED(user32, ReleaseDC);
  REQUIRED(user32, DrawTextW);
  REQUIRED(user32, AdjustWindowRectEx);
  REQUIRED(user32, SystemParametersInfoW);
  REQUIRED(user32, GetSystemMetrics);
  REQUIRED(user32, MonitorFromPoint);
  REQUIRED(user32, GetMonitorInfoW);
  REQUIRED(user32, GetCursorPos);
  REQUIRED(user32, LoadCursorW);
  REQUIRED(user32, AllowSetForegroundWindow);
  REQUIRED(user32, WaitForInputIdle);
  REQUIRED(gdi32, CreateFontIndirectW);
  REQUIRED(gdi32, SelectObject);
  REQUIRED(gdi32, DeleteObject);
  REQUIRED(comctl32, InitCommonControlsEx);
  REQUIRED(shell32, SHDefExtractIconW);
#undef REQUIRED
  bind(user32, "SetThreadDpiAwarenessContext", &ui.SetThreadDpiAwarenessContext);
  bind(user32, "GetDpiForWindow", &ui.GetDpiForWindow);
  bind(user32, "AdjustWindowRectExForDpi", &ui.AdjustWindowRectExForDpi);
  bind(user32, "SystemParametersInfoForDpi", &ui.SystemParametersInfoForDpi);
  bind(user32, "GetSystemMetricsForDpi", &ui.GetSystemMetricsForDpi);
  // The system's own word for Cancel, in the user's language.
  bind(user32, "MB_GetString", &ui.MB_GetString);
  return all;
}

// The current common controls, where the system has them: the manifest is activated on this
// thread only, and stays active for the window's life.
void activate_common_controls() {
  ACTCTXW context{};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.hModule = GetModuleHandleW(nullptr);
  context.lpResourceName = MAKEINTRESOURCEW(COMMON_CONTROLS_MANIFEST_ID);
  HANDLE activation = CreateActCtxW(&context);
  ULONG_PTR cookie = 0;
  if (activation != INVALID_HANDLE_VALUE) ActivateActCtx(activation, &cookie);
}

int system_metric(const ProgressWindow& w, int index) {
  return w.ui.GetSystemMetricsForDpi != nullptr ? w.ui.GetSystemMetricsForDpi(index, w.dpi)
                                                : w.ui.GetSystemMetrics(index);
}

// The system's message font at the window's DPI, and the same in bold for the name.
void make_fonts(ProgressWindow& w) {
  const WindowCalls& ui = w.ui;
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  bool for_dpi =
      ui.SystemParametersInfoForDpi != nullptr &&
      ui.SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, w.dpi);
  if (!for_dpi) {
    if (!ui.SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return;
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, w.dpi, 96);
  }
  if (w.text_font != nullptr) ui.DeleteObject(w.text_font);
  if (w.name_font != nullptr) ui.DeleteObject(w.name_font);
  w.text_font = ui.CreateFontIndirectW(&metrics.lfMessageFont);
  metrics.lfMessageFont.lfWeight = FW_BOLD;
  w.name_font = ui.CreateFontIndirectW(&metrics.lfMessageFont);
}

int text_height(const ProgressWindow& w, HFONT font, const wchar_t* text, int width, UINT format) {
  const WindowCalls& ui = w.ui;
  HDC context = ui.GetDC(w.window);
  if (context == nullptr) return 0;
  HGDIOBJ previous = font != nullptr ? ui.SelectObject(context, font) : nullptr;
  RECT box = {0, 0, width, 0};
  ui.DrawTextW(context, text, -1, &box, format | DT_CALCRECT | DT_NOPREFIX);
  if (previous != nullptr) ui.SelectObject(context, previous);
  ui.ReleaseDC(w.window, context);
  return box.bottom - box.top;
}

void place(const WindowCalls& ui, HWND control, const LayoutBox& box, HFONT font) {
  ui.SetWindowPos(control, nullptr, box.left, box.top, box.width, box.height,
                  SWP_NOZORDER | SWP_NOACTIVATE);
  ui.SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// Lays the parts out for the window's DPI; returns the outer size the window needs.
SIZE lay_out(ProgressWindow& w) {
  const WindowCalls& ui = w.ui;
  const PayloadDescriptor& settings = embedded_descriptor();
  make_fonts(w);
  int width = progress_text_width(w.dpi);
  w.layout =
      progress_layout(w.dpi, w.large_icon != nullptr,
                      text_height(w, w.name_font, settings.display_name, width, DT_SINGLELINE),
                      text_height(w, w.text_font, settings.progress_text, width, DT_WORDBREAK));
  place(ui, w.name_label, w.layout.name, w.name_font);
  place(ui, w.text_label, w.layout.text, w.text_font);
  place(ui, w.bar, w.layout.bar, w.text_font);
  place(ui, w.cancel_button, w.layout.button, w.text_font);
  RECT frame = {0, 0, w.layout.client_width, w.layout.client_height};
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (ui.AdjustWindowRectExForDpi == nullptr ||
      !ui.AdjustWindowRectExForDpi(&frame, style, FALSE, WS_EX_DLGMODALFRAME, w.dpi)) {
    ui.AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
  }
  return {frame.right - frame.left, frame.bottom - frame.top};
}

void load_icons(ProgressWindow& w) {
  DWORD length = GetModuleFileNameW(nullptr, w.own_path, WIDE_PATH_UNITS);
  if (length == 0 || length >= WIDE_PATH_UNITS) return;
  int large = MulDiv(32, w.dpi, 96);
  int small = system_metric(w, SM_CXSMICON);
  if (w.ui.SHDefExtractIconW(w.own_path, 0, 0, &w.large_icon, &w.small_icon,
                             MAKELONG(large, small)) != S_OK) {
    w.large_icon = nullptr;
    w.small_icon = nullptr;
  }
}

// Asked by the button, Esc or the close box: the unpack stops before its next piece and the
// process ends. Once the unpack is complete there is nothing left to cancel. The button never
// has the focus unless the user moved it there, so no single key but Esc presses it.
void ask_to_cancel(ProgressWindow& w) {
  if (w.cancel_over || !request_unpack_stop(w.progress)) return;
  w.cancel_over = true;
  w.ui.ShowWindow(w.window, SW_HIDE);
}

void show_progress(ProgressWindow& w) {
  uint32_t position =
      progress_bar_position(unpack_bytes_done(*w.progress), unpack_bytes_total(*w.progress));
  if (position == w.bar_position) return;
  w.bar_position = position;
  w.ui.SendMessageW(w.bar, PBM_SETPOS, position, 0);
}

// A call of the window library, which the window's thread has loaded by then, for the window
// procedure before it has its object.
template <typename Function>
Function window_library_call(const char* name) {
  Function function = nullptr;
  bind(GetModuleHandleW(L"user32.dll"), name, &function);
  return function;
}

// The window's object comes with its creation (create_window passes it) and stays in the
// window's own slot, where the procedure finds it. The few messages before that one have the
// default handling.
LRESULT CALLBACK window_procedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
  ProgressWindow* own = nullptr;
  if (message == WM_NCCREATE) {
    own = static_cast<ProgressWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    own->ui.SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(own));
  } else {
    auto slot = window_library_call<decltype(&GetWindowLongPtrW)>("GetWindowLongPtrW");
    own = reinterpret_cast<ProgressWindow*>(slot(handle, GWLP_USERDATA));
  }
  if (own == nullptr) {
    auto default_procedure = window_library_call<decltype(&DefWindowProcW)>("DefWindowProcW");
    return default_procedure(handle, message, wparam, lparam);
  }
  ProgressWindow& w = *own;
  const WindowCalls& ui = w.ui;
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == IDCANCEL) ask_to_cancel(w);
      return 0;
    case WM_CLOSE:
      ask_to_cancel(w);
      return 0;
    case WM_TIMER:
      show_progress(w);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC context = ui.BeginPaint(handle, &paint);
      if (w.large_icon != nullptr) {
        ui.DrawIconEx(context, w.layout.icon.left, w.layout.icon.top, w.large_icon,
                      w.layout.icon.width, w.layout.icon.height, 0, nullptr, DI_NORMAL);
      }
      ui.EndPaint(handle, &paint);
      return 0;
    }
    case WM_DPICHANGED: {
      w.dpi = HIWORD(wparam);
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SIZE size = lay_out(w);
      ui.SetWindowPos(handle, nullptr, suggested->left, suggested->top, size.cx, size.cy,
                      SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      return ui.DefWindowProcW(handle, message, wparam, lparam);
  }
}

HWND make_control(const ProgressWindow& w, const wchar_t* window_class, const wchar_t* text,
                  DWORD style, int id) {
  return w.ui.CreateWindowExW(0, window_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                              w.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
}

// Made hidden; shown by show_window once it is still wanted.
bool create_window(ProgressWindow& w) {
  WindowCalls& ui = w.ui;
  activate_common_controls();
  if (!bind_window_calls(ui)) return false;
  if (ui.SetThreadDpiAwarenessContext != nullptr &&
      ui.SetThreadDpiAwarenessContext(PER_MONITOR_AWARE_V2) == nullptr) {
    ui.SetThreadDpiAwarenessContext(PER_MONITOR_AWARE);
  }
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ui.InitCommonControlsEx(&controls);

  // On the monitor the user last pointed at: where the double-click was.
  POINT pointer = {0, 0};
  ui.GetCursorPos(&pointer);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!ui.GetMonitorInfoW(ui.MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    return false;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = ui.LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_3DFACE + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  if (ui.RegisterClassExW(&window_class) == 0) return false;

  const PayloadDescriptor& settings = embedded_descriptor();
  const RECT& work = monitor.rcWork;
  w.window = ui.CreateWindowExW(WS_EX_DLGMODALFRAME, WINDOW_CLASS, settings.display_name,
                                WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, work.left,
                                work.top, 1, 1, nullptr, nullptr, instance, &w);
  if (w.window == nullptr) return false;
  if (ui.GetDpiForWindow != nullptr) w.dpi = ui.GetDpiForWindow(w.window);
  if (w.dpi == 0) w.dpi = 96;
  load_icons(w);
  if (w.large_icon != nullptr)
    ui.SendMessageW(w.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(w.large_icon));
  if (w.small_icon != nullptr)
    ui.SendMessageW(w.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(w.small_icon));

  const wchar_t* cancel_text = ui.MB_GetString != nullptr ? ui.MB_GetString(IDCANCEL - 1) : nullptr;
  w.name_label = make_control(w, L"STATIC", settings.display_name,
                              SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_ENDELLIPSIS, NAME_ID);
  w.text_label = make_control(w, L"STATIC", settings.progress_text, SS_LEFT | SS_NOPREFIX, TEXT_ID);
  w.bar = make_control(w, PROGRESS_CLASSW, L"", 0, BAR_ID);
  w.cancel_button = make_control(w, L"BUTTON", cancel_text != nullptr ? cancel_text : L"Cancel",
                                 BS_PUSHBUTTON | WS_TABSTOP, IDCANCEL);
  if (w.name_label == nullptr || w.text_label == nullptr || w.bar == nullptr ||
      w.cancel_button == nullptr) {
    ui.DestroyWindow(w.window);
    return false;
  }
  ui.SendMessageW(w.bar, PBM_SETRANGE32, 0, PROGRESS_BAR_RANGE);
  show_progress(w);

  SIZE size = lay_out(w);
  ui.SetWindowPos(w.window, nullptr, work.left + (work.right - work.left - size.cx) / 2,
                  work.top + (work.bottom - work.top - size.cy) / 2, size.cx, size.cy,
                  SWP_NOZORDER | SWP_NOACTIVATE);
  ui.SetTimer(w.window, PROGRESS_TIMER, PROGRESS_TIMER_MS, nullptr);
  return true;
}

// The process that started this one: after a double-click, the shell the user clicked in.
DWORD parent_process_id() {
  struct BasicInformation {
    void* reserved[4];
    ULONG_PTR process_id;
    ULONG_PTR parent_process_id;
  } information{};
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  Query query = nullptr;
  if (!bind(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess", &query)) return 0;
  ULONG length = 0;
  if (query(GetCurrentProcess(), 0, &information, sizeof information, &length) != 0) return 0;
  return static_cast<DWORD>(information.parent_process_id);
}

// The window may take the focus only from what started it, and only while the user has done
// nothing since: typing or clicking elsewhere means the user works in another window, which
// keeps the focus (a key meant for it must not land on our window).
bool may_take_focus(const ProgressWindow& w) {
  const WindowCalls& ui = w.ui;
  HWND foreground = ui.GetForegroundWindow();
  // The desktop itself is in front of no one's work.
  if (foreground != nullptr && foreground != ui.GetShellWindow() &&
      foreground != ui.GetDesktopWindow()) {
    DWORD owner = 0;
    ui.GetWindowThreadProcessId(foreground, &owner);
    if (owner != GetCurrentProcessId() && owner != parent_process_id()) return false;
  }
  LASTINPUTINFO input{};
  input.cbSize = sizeof input;
  return !ui.GetLastInputInfo(&input) ||
         static_cast<int32_t>(input.dwTime - w.unpack_start_tick) < 0;
}

void show_window(ProgressWindow& w) {
  w.shown.store(true, std::memory_order_release);
  w.ui.ShowWindow(w.window, may_take_focus(w) ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
}

// Once the last piece is handled: the bar is full and neither Cancel nor the close box has
// anything left to stop.
void show_unpack_complete(ProgressWindow& w) {
  const WindowCalls& ui = w.ui;
  w.cancel_over = true;
  show_progress(w);
  ui.EnableWindow(w.cancel_button, FALSE);
  HMENU menu = ui.GetSystemMenu(w.window, FALSE);
  if (menu != nullptr) ui.EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
}

void run_window(ProgressWindow& w) {
  const WindowCalls& ui = w.ui;
  HANDLE events[2] = {w.unpack_ended, w.window_over};
  bool unpacking = true;
  for (;;) {
    DWORD count = unpacking ? 2 : 1;
    HANDLE* waited = unpacking ? events : events + 1;
    DWORD woke =
        ui.MsgWaitForMultipleObjectsEx(count, waited, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_FAILED) break;
    if (woke < WAIT_OBJECT_0 + count) {
      if (waited[woke - WAIT_OBJECT_0] == w.window_over) break;
      unpacking = false;
      show_unpack_complete(w);
      continue;
    }
    MSG message;
    while (ui.PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (!ui.IsDialogMessageW(w.window, &message)) {
        ui.TranslateMessage(&message);
        ui.DispatchMessageW(&message);
      }
    }
  }
}

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The decision to show is taken twice: when the unpack has run long enough, and again once the
// window is made (its libraries take a while to load), when an unpack that is nearly done, or
// over, no longer needs it.
// `parameter`: the window's object, which the thread has for its life.
DWORD WINAPI window_thread_main(void* parameter) {
  ProgressWindow& w = *static_cast<ProgressWindow*>(parameter);
  progress_window_checkpoint(WindowStage::deciding, w.window_over);
  HANDLE ends[2] = {w.unpack_ended, w.window_over};
  if (WaitForMultipleObjects(2, ends, FALSE, PROGRESS_SHOW_AFTER_MS) != WAIT_TIMEOUT) return 0;
  if (!progress_window_due(unpack_bytes_done(*w.progress), unpack_bytes_total(*w.progress))) {
    return 0;
  }
  if (!create_window(w)) return 0;
  progress_window_checkpoint(WindowStage::made, w.window_over);
  if (!signalled(w.unpack_ended) && !signalled(w.window_over) &&
      progress_window_still_due(unpack_bytes_done(*w.progress), unpack_bytes_total(*w.progress),
                                GetTickCount() - w.unpack_start_tick)) {
    show_window(w);
    run_window(w);
  }
  w.ui.DestroyWindow(w.window);
  return 0;
}

// Without its events or its thread the unpack simply runs without a window.
void start_window_thread(ProgressWindow& w) {
  w.unpack_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w.window_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (w.unpack_ended != nullptr && w.window_over != nullptr) {
    w.thread = CreateThread(nullptr, 0, window_thread_main, &w, 0, &w.thread_id);
  }
}

// Tells the window's thread to go and waits until it has: the window is gone, or was never
// shown. The thread waits on nothing but its events and its own messages, so it always ends.
void end_window_thread(ProgressWindow& w) {
  if (w.thread == nullptr || GetCurrentThreadId() == w.thread_id) return;
  SetEvent(w.window_over);
  WaitForSingleObject(w.thread, INFINITE);
  CloseHandle(w.thread);
  w.thread = nullptr;
}

void end_window_for_report(void* display) {
  end_window_thread(static_cast<ProgressDisplay*>(display)->window);
}

// Whether the child has windows of its own to wait for: a console program has none, and the
// system would not say when it is ready. Read from its executable's header.
bool child_has_windows(const Utf16* program) {
  HANDLE file = CreateFileW(program, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  uint8_t header[PROGRAM_HEADER_BYTES];
  DWORD got = 0;
  if (!ReadFile(file, header, sizeof header, &got, nullptr)) got = 0;
  CloseHandle(file);
  return program_kind(header, got) != ProgramKind::console;
}

}  // namespace

Failure unpack_with_progress(ProgressDisplay& display, Payload& payload) {
  ProgressWindow& w = display.window;
  unpack_progress_begin(&payload.progress, table_content_bytes(payload.header));
  w.progress = &payload.progress;
  w.unpack_start_tick = GetTickCount();
  if (!(embedded_descriptor().options & DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW)) {
    start_window_thread(w);
  }
  // A failure is reported with the window still up: the report ends it first.
  Failure failure = extract_payload(payload);
  if (failed(failure)) return failure;
  bool complete = finish_unpack(&payload.progress);
  if (w.unpack_ended != nullptr) SetEvent(w.unpack_ended);
  // A Cancel that came after the last piece still keeps the child from starting.
  if (!complete) return failure_of(FailureKind::cancelled);
  return NO_FAILURE;
}

void hand_over_to_child(ProgressDisplay& display, void* child_process, uint32_t child_id,
                        const Utf16* program) {
  ProgressWindow& w = display.window;
  if (w.thread == nullptr) return;
  bool shown = w.shown.load(std::memory_order_acquire);
  bool has_windows = shown && child_has_windows(program);
  if (shown) {
    w.ui.AllowSetForegroundWindow(child_id);
    if (child_process != nullptr && has_windows) {
      w.ui.WaitForInputIdle(child_process, CHILD_READY_WAIT_MS);
    }
  }
  end_window_thread(w);
  if (shown) trace_progress_window(has_windows);
}

ReportScreen report_screen_of(ProgressDisplay& display) {
  return {end_window_for_report, &display};
}
