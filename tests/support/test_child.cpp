// A console program that tests pack as an application's main file. It reports, as UTF-8 lines
// on standard output, what it was given: its command line split by the platform, the
// launcher's variables, its current directory and its standard input. Its behaviour is steered
// by variables so that its arguments stay free for the tests:
//   ONEFILE_TEST_CHILD_EXIT      exit code, decimal or 0x-hexadecimal (default 0)
//   ONEFILE_TEST_CHILD_STDIN     when 1, read standard input to its end and report it
//   ONEFILE_TEST_CHILD_SLEEP_MS  sleep this long before exiting
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(length > 0 ? static_cast<size_t>(length - 1) : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

void report(const char* key, const std::string& value) {
  std::fwrite(key, 1, std::strlen(key), stdout);
  std::fputc('=', stdout);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
}

std::wstring variable(const wchar_t* name, bool* present) {
  wchar_t value[32768];
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(name, value, 32768);
  *present = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  return std::wstring(value, length < 32768 ? length : 0);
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

  const wchar_t* names[] = {L"ZORBIK_ONEFILE_PARENT", L"ZORBIK_ONEFILE_DIRECTORY",
                            L"ZORBIK_ORIGINAL_ARGV0", L"ZORBIK_ONEFILE_START",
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
  report("pid", std::to_string(GetCurrentProcessId()));

  bool present = false;
  if (variable(L"ONEFILE_TEST_CHILD_STDIN", &present) == L"1") {
    std::string input;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      input.append(buffer, got);
    }
    report("stdin", input);
  }
  std::fputs("child-stderr\n", stderr);
  std::fflush(stdout);

  std::wstring sleep = variable(L"ONEFILE_TEST_CHILD_SLEEP_MS", &present);
  if (!sleep.empty()) Sleep(static_cast<DWORD>(std::wcstoul(sleep.c_str(), nullptr, 10)));
  std::wstring code = variable(L"ONEFILE_TEST_CHILD_EXIT", &present);
  UINT exit_code = code.empty() ? 0 : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 0));
  ExitProcess(exit_code);
}
