// The test build of the GUI stub takes this in place of the shipped checkpoint: before each
// piece of a file the writer waits until the test lets one more piece through, on a semaphore
// named after the launcher's process id that the test makes before the launcher runs. Without
// the semaphore the unpack runs unpaced; a test that goes away lets it go on after two minutes.
#include <windows.h>

#include <cwchar>

#include "unpack/unpack_progress.h"

namespace {

HANDLE open_pace() {
  wchar_t name[64];
  _snwprintf(name, 64, L"onefile-test-pace-%lu", GetCurrentProcessId());
  name[63] = 0;
  return OpenSemaphoreW(SYNCHRONIZE, FALSE, name);
}

}  // namespace

bool unpack_may_go_on() {
  static HANDLE pace = open_pace();
  if (pace != nullptr) WaitForSingleObject(pace, 120000);
  return !unpack_stop_requested();
}
