// Starts a program (the rest of this command line), samples its memory counters about every
// millisecond until it ends, and prints the largest private usage seen. On Windows the
// counters of an ended process still hold its true peak; Wine reports only the current
// anonymous resident memory of a running process, so there the sampled maximum is the figure.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdio>

namespace {

wchar_t command_line[32768];

const wchar_t* skip_program_name(const wchar_t* text) {
  bool quoted = false;
  for (; *text != 0 && (quoted || (*text != L' ' && *text != L'\t')); ++text) {
    if (*text == L'"') quoted = !quoted;
  }
  while (*text == L' ' || *text == L'\t') ++text;
  return text;
}

struct Peaks {
  SIZE_T private_bytes = 0;
  SIZE_T working_set = 0;
  unsigned samples = 0;

  void sample(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
      return;
    }
    ++samples;
    SIZE_T private_bytes = counters.PrivateUsage > counters.PeakPagefileUsage
                               ? counters.PrivateUsage
                               : counters.PeakPagefileUsage;
    if (private_bytes > this->private_bytes) this->private_bytes = private_bytes;
    if (counters.PeakWorkingSetSize > working_set) working_set = counters.PeakWorkingSetSize;
  }
};

}  // namespace

int wmain() {
  const wchar_t* rest = skip_program_name(GetCommandLineW());
  if (*rest == 0) {
    std::fprintf(stderr, "usage: bench-peak-memory PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  lstrcpynW(command_line, rest, sizeof command_line / sizeof command_line[0]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "cannot start %ls (error %lu)\n", command_line, GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  Peaks peaks;
  do {
    peaks.sample(process.hProcess);
  } while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT);
  peaks.sample(process.hProcess);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  std::printf("peak_private_bytes %llu\npeak_working_set %llu\nsamples %u\nexit_code %lu\n",
              static_cast<unsigned long long>(peaks.private_bytes),
              static_cast<unsigned long long>(peaks.working_set), peaks.samples, exit_code);
  return exit_code == 0 ? 0 : 1;
}
