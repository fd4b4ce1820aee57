#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <set>
#include <stdexcept>

#include "e2e/window_watch.h"

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

namespace {

struct WindowSearch {
  DWORD process;
  const wchar_t* window_class;
  HWND found;
};

BOOL CALLBACK match_window(HWND window, LPARAM context) {
  WindowSearch* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (owner != search->process || wcscmp(name, search->window_class) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

std::wstring stage_event_name(const wchar_t* what, DWORD id, HeldStage stage) {
  return std::wstring(L"onefile-test-window-") + what + L"-" + std::to_wstring(id) + L"-" +
         std::to_wstring(static_cast<uint32_t>(stage));
}

// Whether the box's rectangle on the screen holds more than one colour: its frame, face, text
// and button are drawn.
bool drawn_on_screen(HWND box) {
  RECT area;
  if (!GetWindowRect(box, &area)) return false;
  int width = area.right - area.left, height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
  std::set<COLORREF> colours;
  for (int y = 0; y < height && colours.size() < 3; y += 2) {
    for (int x = 0; x < width && colours.size() < 3; x += 2) colours.insert(GetPixel(memory, x, y));
  }
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return colours.size() >= 3;
}

// The whole screen as a 24-bit bitmap file, for a person to look at (ONEFILE_TEST_SCREENSHOTS
// names the folder); the tests judge nothing by it.
void save_screen(const std::wstring& path) {
  int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  SelectObject(memory, previous);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  DWORD row = (static_cast<DWORD>(width) * 3 + 3) / 4 * 4;
  std::string pixels(static_cast<size_t>(row) * height, '\0');
  GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
            DIB_RGB_COLORS);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
  bytes.append(reinterpret_cast<const char*>(&info), sizeof info);
  write_file(path, bytes + pixels);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

}  // namespace

HWND top_window(DWORD process, const wchar_t* window_class) {
  WindowSearch search{process, window_class, nullptr};
  EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

LRESULT ask(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, 30000, &result)) {
    throw std::runtime_error("the window does not answer");
  }
  return static_cast<LRESULT>(result);
}

std::wstring text_of(HWND window) {
  wchar_t text[8192] = {};
  ask(window, WM_GETTEXT, 8192, reinterpret_cast<LPARAM>(text));
  return text;
}

DWORD child_of(DWORD parent) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD child = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && child == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) child = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return child;
}

ShownBox read_box(HWND box) {
  ShownBox shown;
  shown.title = text_of(box);
  for (HWND part = GetWindow(box, GW_CHILD); part != nullptr; part = GetWindow(part, GW_HWNDNEXT)) {
    wchar_t part_class[32] = {};
    GetClassNameW(part, part_class, 32);
    if (_wcsicmp(part_class, L"Static") == 0 && !text_of(part).empty())
      shown.message = text_of(part);
  }
  // Drawn a moment after it shows; a box that never is fails here.
  shown.drawn =
      wait_until([box] { return !IsWindow(box) || drawn_on_screen(box); }) && IsWindow(box);
  wchar_t folder[MAX_PATH] = {};
  if (shown.drawn && GetEnvironmentVariableW(L"ONEFILE_TEST_SCREENSHOTS", folder, MAX_PATH) > 0) {
    static int taken = 0;
    save_screen(std::wstring(folder) + L"\\box-" + std::to_wstring(++taken) + L".bmp");
  }
  return shown;
}

Launch::Launch(const std::wstring& exe, ProcessOptions options, std::vector<HeldStage> held)
    : held_(std::move(held)) {
  options.before_start = [this](void*, uint32_t id) {
    std::wstring name = L"onefile-test-pace-" + std::to_wstring(id);
    pace_ = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, name.c_str());
    for (HeldStage stage : held_) {
      uint32_t at = static_cast<uint32_t>(stage);
      reached_[at] =
          CreateEventW(nullptr, TRUE, FALSE, stage_event_name(L"reached", id, stage).c_str());
      go_[at] = CreateEventW(nullptr, TRUE, FALSE, stage_event_name(L"go", id, stage).c_str());
    }
    id_.store(id);
  };
  runner_ = std::thread([this, exe, options] {
    try {
      result_ = run_launcher(exe, {}, options);
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
    ended_.store(true);
  });
  if (!wait_until([this] { return id_.load() != 0 || ended_.load(); }) || id_.load() == 0) {
    if (runner_.joinable()) runner_.join();
    throw std::runtime_error("the launcher did not start: " + failure_);
  }
}

Launch::~Launch() {
  if (runner_.joinable()) {
    try {
      finish();
    } catch (const std::exception&) {
    }
  }
  for (HANDLE event : reached_) {
    if (event != nullptr) CloseHandle(event);
  }
  for (HANDLE event : go_) {
    if (event != nullptr) CloseHandle(event);
  }
  if (pace_ != nullptr) CloseHandle(pace_);
}

bool Launch::window_reached(HeldStage stage) {
  HANDLE reached = reached_[static_cast<uint32_t>(stage)];
  if (reached == nullptr) return false;
  return wait_until([&] { return WaitForSingleObject(reached, 0) == WAIT_OBJECT_0 || ended(); }) &&
         WaitForSingleObject(reached, 0) == WAIT_OBJECT_0;
}

void Launch::let_window_on(HeldStage stage) {
  HANDLE go = go_[static_cast<uint32_t>(stage)];
  if (go != nullptr) SetEvent(go);
}

ProcessResult Launch::finish() {
  release(1000000);
  for (HANDLE go : go_) {
    if (go != nullptr) SetEvent(go);
  }
  runner_.join();
  if (!failure_.empty()) throw std::runtime_error(failure_);
  return result_;
}

HWND shown_progress_window(const Launch& launch) {
  HWND window = nullptr;
  wait_until([&] {
    window = top_window(launch.id(), PROGRESS_WINDOW_CLASS);
    return (window != nullptr && IsWindowVisible(window)) || launch.ended();
  });
  return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

HWND shown_message_box(const Launch& launch) {
  HWND box = nullptr;
  wait_until([&] {
    box = top_window(launch.id(), MESSAGE_BOX_CLASS);
    return (box != nullptr && IsWindowVisible(box)) || launch.ended();
  });
  return box != nullptr && IsWindowVisible(box) ? box : nullptr;
}
