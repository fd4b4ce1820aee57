// The clean-up's thread (builds/clean_up.cpp does the work): started suspended, put at the
// lowest priority, then let go. The exit does not wait for it.
#include <windows.h>

#include "builds/build_folders.h"
#include "builds/clean_up.h"
#include "unpack/staged_folder.h"

namespace {

DWORD WINAPI clean_up_main(void* job) {
  // Low input and output priority where the system has it; the thread's own priority stays
  // the lowest either way.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
  run_build_clean_up(*static_cast<BuildCleanUp*>(job), remove_staged_folder);
  return 0;
}

}  // namespace

void start_build_clean_up(BuildCleanUp* job, const BuildFolders& folders) {
  // The thread finds the parent's final path and the table's names for itself: what the main
  // thread found stays the main thread's, which may still repair the unpack meanwhile.
  prepare_build_clean_up(job, folders);
  // The exit does not wait for the thread, so its handle is not kept.
  HANDLE thread = CreateThread(nullptr, 0, clean_up_main, job, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return;
  SetThreadPriority(thread, THREAD_PRIORITY_IDLE);
  ResumeThread(thread);
  CloseHandle(thread);
}
