// A console program that tests pack as an application's main file. It reports, as UTF-8 lines
// on standard output, what it was given: its command line split by the platform, the
// launcher's variables, its current directory and its standard input. Its behaviour is steered
// by variables so that its arguments stay free for the tests:
//   ONEFILE_TEST_CHILD_EXIT      exit code, decimal or 0x-hexadecimal (default 0)
//   ONEFILE_TEST_CHILD_STDIN     when 1, read standard input to its end and report it
//   ONEFILE_TEST_CHILD_SLEEP_MS  sleep this long before exiting
//   ONEFILE_TEST_CHILD_WAIT_EVENT  before exiting, wait (at most two minutes) until the named
//                                event is set: a test ends the child exactly when it wants to
//   ONEFILE_TEST_CHILD_REPORT_FILE  write the report to this file instead of standard output
//                                (for a child whose output goes to a console)
//   ONEFILE_TEST_CHILD_INTERLEAVE  write this many numbered lines, alternately to standard
//                                output and standard error, each straight to its handle
//   ONEFILE_TEST_CHILD_WINDOW    when 1, show a window (class "onefile test child") before the
//                                report, and serve it while waiting for the event above
//   ONEFILE_TEST_CHILD_PARENT_MODULES  when 1, report the modules the launcher that started it
//                                has loaded (its own executable left out), in lower case
// Built twice: as a console program and as a GUI one.
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(length > 0 ? static_cast<size_t>(length - 1) : 0, '\0');
  if (length > 1)
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string report_text;

void report(const char* key, const std::string& value) {
  report_text.append(key).append("=").append(value).append("\n");
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

void write_to(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring variable(const wchar_t* name, bool* present) {
  wchar_t value[32768];
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(name, value, 32768);
  *present = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  return std::wstring(value, length < 32768 ? length : 0);
}

// Lower-case names, sorted, comma-separated.
std::string modules_of(DWORD process_id) {
  std::set<std::string> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process_id);
  if (snapshot == INVALID_HANDLE_VALUE) return "<unreadable>";
  MODULEENTRY32W module{};
  module.dwSize = sizeof module;
  bool first = true;
  for (BOOL more = Module32FirstW(snapshot, &module); more;
       more = Module32NextW(snapshot, &module)) {
    // The first is the process's own executable.
    if (!first) {
      std::string name = utf8(module.szModule);
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      names.insert(name);
    }
    first = false;
  }
  CloseHandle(snapshot);
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

LRESULT CALLBACK child_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

void show_window() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = child_window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"onefile test child";
  RegisterClassW(&window_class);
  HWND window =
      CreateWindowExW(0, L"onefile test child", L"onefile test child", WS_OVERLAPPEDWINDOW, 0, 0,
                      300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  report("window", window != nullptr ? "1" : "0");
}

// Waits for the event, serving the window's messages meanwhile when there is one.
void wait_serving_messages(HANDLE event, bool window) {
  if (!window) {
    WaitForSingleObject(event, 120000);
    return;
  }
  ULONGLONG end = GetTickCount64() + 120000;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    DWORD woke =
        MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    if (woke != WAIT_OBJECT_0 + 1) return;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

}  // namespace

int wmain(int, wchar_t**) {
  // Reports must stay byte-exact: no CR inserted before LF.
  _setmode(_fileno(stdout), 0x8000 /* _O_BINARY */);
  report("cmdline", utf8(GetCommandLineW()));
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  report("argc", std::to_string(count));
  for (int i = 0; i < count; ++i) report(("arg" + std::to_string(i)).c_str(), utf8(arguments[i]));

  const wchar_t* names[] = {L"ZORBIK_ONEFILE_PARENT",  L"ZORBIK_ONEFILE_DIRECTORY",
                            L"ZORBIK_ORIGINAL_ARGV0",  L"ZORBIK_ONEFILE_START",
                            L"ZORBIK_ONEFILE_TIME_US", L"ZORBIK_ONEFILE_RANDOM"};
  for (const wchar_t* name : names) {
    bool present = false;
    std::wstring value = variable(name, &present);
    if (present) report(utf8(name).c_str(), utf8(value.c_str()));
  }
  wchar_t directory[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, directory);
  report("cwd", utf8(directory));
  wchar_t module[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  report("module", utf8(module));
  report("stdin_console", is_console(STD_INPUT_HANDLE) ? "1" : "0");
  report("stdout_console", is_console(STD_OUTPUT_HANDLE) ? "1" : "0");
  report("stderr_console", is_console(STD_ERROR_HANDLE) ? "1" : "0");
  DWORD sharing[64];
  DWORD sharing_count = GetConsoleProcessList(sharing, 64);
  std::string console_processes;
  for (DWORD i = 0; i < sharing_count && i < 64; ++i) {
    console_processes += (i > 0 ? "," : "") + std::to_string(sharing[i]);
  }
  report("console_processes", console_processes);

  bool present = false;
  if (variable(L"ONEFILE_TEST_CHILD_PARENT_MODULES", &present) == L"1") {
    std::wstring parent = variable(L"ZORBIK_ONEFILE_PARENT", &present);
    report("parent_modules",
           modules_of(static_cast<DWORD>(std::wcstoul(parent.c_str(), nullptr, 10))));
  }
  bool window = variable(L"ONEFILE_TEST_CHILD_WINDOW", &present) == L"1";
  if (window) show_window();
  if (variable(L"ONEFILE_TEST_CHILD_STDIN", &present) == L"1") {
    std::string input;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      input.append(buffer, got);
    }
    report("stdin", input);
  }
  // The process id ends the report: a test that reads it while the child runs knows it whole.
  report("pid", std::to_string(GetCurrentProcessId()));
  std::wstring report_file = variable(L"ONEFILE_TEST_CHILD_REPORT_FILE", &present);
  if (report_file.empty()) {
    std::fwrite(report_text.data(), 1, report_text.size(), stdout);
  } else if (FILE* file = _wfopen(report_file.c_str(), L"wb")) {
    std::fwrite(report_text.data(), 1, report_text.size(), file);
    std::fclose(file);
  }
  std::fflush(stdout);
  std::wstring interleave = variable(L"ONEFILE_TEST_CHILD_INTERLEAVE", &present);
  for (unsigned long line = 0, lines = std::wcstoul(interleave.c_str(), nullptr, 10); line < lines;
       ++line) {
    bool to_error = line % 2 == 1;
    write_to(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
             (to_error ? "err " : "out ") + std::to_string(line) + "\n");
  }
  std::fputs("child-stderr\n", stderr);

  std::wstring sleep = variable(L"ONEFILE_TEST_CHILD_SLEEP_MS", &present);
  if (!sleep.empty()) Sleep(static_cast<DWORD>(std::wcstoul(sleep.c_str(), nullptr, 10)));
  std::wstring event_name = variable(L"ONEFILE_TEST_CHILD_WAIT_EVENT", &present);
  if (!event_name.empty()) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str());
    if (event != nullptr) {
      wait_serving_messages(event, window);
      CloseHandle(event);
    }
  }
  std::wstring code = variable(L"ONEFILE_TEST_CHILD_EXIT", &present);
  UINT exit_code = code.empty() ? 0 : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 0));
  ExitProcess(exit_code);
}
