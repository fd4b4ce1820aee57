// The test build of the GUI stub takes this in place of the shipped checkpoints.
// The unpack: before each piece of a file the writer waits until the test lets one more piece
// through, on a semaphore named after the launcher's process id that the test makes before the
// launcher runs. Without the semaphore the unpack runs unpaced; a test that goes away lets it
// go on after two minutes.
// The progress window: at each stage its thread says it is there and waits until the test lets
// it on, or until the window is ended, on events named after the process id and the stage that
// the test makes before the launcher runs. Without them the thread passes.
#include <windows.h>

#include <cwchar>

#include "ui/window_checkpoint.h"
#include "unpack/unpack_progress.h"

namespace {

HANDLE open_pace() {
  wchar_t name[64];
  _snwprintf(name, 64, L"onefile-test-pace-%lu", GetCurrentProcessId());
  name[63] = 0;
  return OpenSemaphoreW(SYNCHRONIZE, FALSE, name);
}

HANDLE open_window_event(const wchar_t* what, WindowStage stage) {
  wchar_t name[96];
  _snwprintf(name, 96, L"onefile-test-window-%ls-%lu-%u", what, GetCurrentProcessId(),
             static_cast<unsigned>(stage));
  name[95] = 0;
  return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
}

}  // namespace

bool unpack_may_go_on(const UnpackProgress& progress) {
  static HANDLE pace = open_pace();
  if (pace != nullptr) WaitForSingleObject(pace, 120000);
  return !unpack_stop_requested(progress);
}

void progress_window_checkpoint(WindowStage stage, void* stop) {
  HANDLE reached = open_window_event(L"reached", stage);
  HANDLE go = open_window_event(L"go", stage);
  if (reached != nullptr && go != nullptr) {
    SetEvent(reached);
    HANDLE either[2] = {go, stop};
    WaitForMultipleObjects(2, either, FALSE, 120000);
  }
  if (reached != nullptr) CloseHandle(reached);
  if (go != nullptr) CloseHandle(go);
}
