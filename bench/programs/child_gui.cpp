// The empty GUI program: ends at once with status 0, or after the milliseconds given on its
// command line.
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR command_tail, int) {
  if (command_tail != nullptr && *command_tail != 0) {
    Sleep(static_cast<DWORD>(std::wcstoul(command_tail, nullptr, 10)));
  }
  return 0;
}
