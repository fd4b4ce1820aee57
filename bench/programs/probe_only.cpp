// The cache probe's system work alone: one GetFileAttributesExW per table entry under a target
// directory, repeated, timed from inside the process. Prints the microseconds of one pass.
// With --runtime-lookups it times instead what one launch spends keeping the runtime DLLs'
// environment copies in step, with the shell library loaded: the six changes a launch makes,
// through the launcher's own environment module, and for comparison a module lookup by name
// of each of the seven runtime DLLs for each change (what the module did before it took one
// list of the loaded modules per change).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "env/env.h"
#include "image_file.h"

namespace {

double milliseconds_now() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return 1e3 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int time_runtime_lookups() {
  static const wchar_t* const names[] = {L"ucrtbase.dll", L"msvcrt.dll",   L"msvcr80.dll",
                                         L"msvcr90.dll",  L"msvcr100.dll", L"msvcr110.dll",
                                         L"msvcr120.dll"};
  int count = 0;
  LocalFree(CommandLineToArgvW(GetCommandLineW(), &count));
  constexpr int CHANGES = 6;
  int loaded = 0;
  double start = milliseconds_now();
  for (int change = 0; change < CHANGES; ++change) {
    for (const wchar_t* name : names) loaded += GetModuleHandleW(name) != nullptr;
  }
  double elapsed = milliseconds_now() - start;
  start = milliseconds_now();
  env_unset("ZORBIK_ONEFILE_START");
  env_unset("ZORBIK_ONEFILE_TIME_US");
  env_unset("ZORBIK_ONEFILE_RANDOM");
  env_set("ZORBIK_ONEFILE_PARENT", L"4242");
  env_set("ZORBIK_ONEFILE_DIRECTORY", L"C:\\somewhere");
  env_set("ZORBIK_ORIGINAL_ARGV0", L"app.exe");
  double changes = milliseconds_now() - start;
  std::printf(
      "runtime_lookups %d\nloaded %d\nruntime_lookups_us %.1f\nenvironment_changes_us %.1f\n",
      CHANGES * static_cast<int>(sizeof names / sizeof names[0]), loaded / CHANGES, elapsed * 1e3,
      changes * 1e3);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--runtime-lookups") == 0) return time_runtime_lookups();
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: bench-probe-only PACKED_EXE_OR_IMAGE TARGET_DIR [PASSES]\n"
                 "       bench-probe-only --runtime-lookups\n");
    return 2;
  }
  unsigned passes = argc == 4 ? static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)) : 200;
  if (passes == 0) passes = 1;
  MappedImage mapped{};
  if (!map_image_file(argv[1], &mapped)) return 1;

  static wchar_t name[4096];
  static wchar_t path[8192];
  unsigned found = 0;
  double start = milliseconds_now();
  for (unsigned pass = 0; pass < passes; ++pass) {
    const uint8_t* cursor = mapped.header.table_start;
    for (uint32_t i = 0; i < mapped.entries; ++i) {
      FileEntry entry{};
      next_file_entry(&cursor, mapped.header.table_end, &entry);
      if (!entry_name(entry, name, 4096)) return 1;
      std::swprintf(path, 8192, L"%ls\\%ls", argv[2], name);
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (GetFileAttributesExW(path, GetFileExInfoStandard, &data)) ++found;
    }
  }
  double microseconds = (milliseconds_now() - start) * 1e3 / passes;
  std::printf("entries %u\nfound %u\nprobe_us_per_pass %.1f\n", mapped.entries, found / passes,
              microseconds);
  return found == mapped.entries * passes ? 0 : 1;
}
