// Runs one reporting routine, chosen on the command line, so that a test can watch what a
// real process prints and how it ends.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "diag/abort.h"
#include "diag/diag.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const wchar_t* routine = argv[1];
  const wchar_t* argument = argc > 2 ? argv[2] : L"";
  uint32_t code = static_cast<uint32_t>(std::wcstoul(argument, nullptr, 0));
  if (!wcscmp(routine, L"plain")) fatal_plain("Error, failed to register signal handler.");
  if (!wcscmp(routine, L"no-header")) fatal_no_header();
  if (!wcscmp(routine, L"decode")) fatal_decode();
  if (!wcscmp(routine, L"memory")) fatal_out_of_memory();
  if (!wcscmp(routine, L"open")) fatal_open_for_writing(argument);
  if (!wcscmp(routine, L"expand")) fatal_expand_spec(argument);
  if (!wcscmp(routine, L"launch")) fatal_launch_child(code, argc > 3 ? argv[3] : L"C:\\app.exe");
  if (!wcscmp(routine, L"unpack")) {
    SetLastError(code);
    fatal_unpack_file();
  }
  if (!wcscmp(routine, L"system-text")) {
    print_system_error("Error, test", code);
    return 0;
  }
  if (!wcscmp(routine, L"abort")) process_abort();
  return 101;
}
