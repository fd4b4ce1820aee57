// The forwarder floor: a GUI program, like the launcher, that starts the program named by its
// first argument with the rest of its command line, the same inherited handles and flags as
// the launcher uses, waits for it and ends with its exit code. Built with
// FORWARDER_WITH_SHELL it also makes the launcher's two shell calls (argument splitting and
// the known-folder lookup), so the shell library and what it pulls in are loaded as well.
#include <windows.h>
#ifdef FORWARDER_WITH_SHELL
#include <shellapi.h>
#include <shlobj.h>
#endif

namespace {

constexpr size_t COMMAND_LINE_UNITS = 32768;
wchar_t child_path[COMMAND_LINE_UNITS];
wchar_t child_command_line[COMMAND_LINE_UNITS];

// Skips one argument of a command line (quoted or not) and the blanks after it; copies the
// argument without its quotes into `out` when given.
const wchar_t* skip_argument(const wchar_t* text, wchar_t* out) {
  bool quoted = false;
  size_t length = 0;
  for (; *text != 0 && (quoted || (*text != L' ' && *text != L'\t')); ++text) {
    if (*text == L'"') {
      quoted = !quoted;
    } else if (out != nullptr && length + 1 < COMMAND_LINE_UNITS) {
      out[length++] = *text;
    }
  }
  if (out != nullptr) out[length] = 0;
  while (*text == L' ' || *text == L'\t') ++text;
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  const wchar_t* command_line = GetCommandLineW();
#ifdef FORWARDER_WITH_SHELL
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(command_line, &count);
  wchar_t folder[MAX_PATH];
  if (arguments == nullptr || count < 2 ||
      SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
    return 3;
  }
#endif
  const wchar_t* rest = skip_argument(skip_argument(command_line, nullptr), child_path);
  if (child_path[0] == 0) return 3;

  size_t length = 0;
  auto append = [&length](const wchar_t* text) {
    for (; *text != 0 && length + 1 < COMMAND_LINE_UNITS; ++text)
      child_command_line[length++] = *text;
  };
  append(L"\"");
  append(child_path);
  append(L"\"");
  if (*rest != 0) {
    append(L" ");
    append(rest);
  }
  child_command_line[length] = 0;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(child_path, child_command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &process)) {
    return 3;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}
