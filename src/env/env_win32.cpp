#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdlib>
#include <cwchar>

#include "diag/abort.h"
#include "env/env.h"
#include "env/env_name.h"

namespace {

constexpr DWORD ENV_VALUE_UNITS = 32768;

// The runtime DLLs whose environment copies follow every change, in update order.
const wchar_t* const runtime_library_names[] = {
    L"ucrtbase.dll", L"msvcrt.dll",   L"msvcr80.dll",  L"msvcr90.dll",
    L"msvcr100.dll", L"msvcr110.dll", L"msvcr120.dll",
};

constexpr size_t RUNTIME_LIBRARY_COUNT =
    sizeof runtime_library_names / sizeof runtime_library_names[0];

using WPutEnv = int(__cdecl*)(const wchar_t*);

// Asking the loader for a DLL by name that is not loaded makes it search the disk for that
// name, at every change. One list of the loaded modules per change finds the listed DLLs that
// are loaded without any search.
constexpr DWORD MODULE_SNAPSHOT_CAPACITY = 1024;
constexpr DWORD MODULE_PATH_UNITS = 32768;

// One change's list of the loaded modules and the path of the one at hand; its caller's own.
struct ModuleSearch {
  HMODULE loaded_modules[MODULE_SNAPSHOT_CAPACITY];
  Utf16 module_path[MODULE_PATH_UNITS];
};

// The module's file name without its folder, in module_path; null when it cannot be read.
const Utf16* module_base_name(HMODULE module, Utf16 (&module_path)[MODULE_PATH_UNITS],
                              int* length) {
  DWORD full = GetModuleFileNameW(module, module_path, MODULE_PATH_UNITS);
  if (full == 0 || full >= MODULE_PATH_UNITS) return nullptr;
  DWORD base = full;
  while (base > 0 && module_path[base - 1] != L'\\' && module_path[base - 1] != L'/') --base;
  *length = static_cast<int>(full - base);
  return module_path + base;
}

// Fills `found` with the module of each listed runtime DLL that is loaded, null for the others.
void find_loaded_runtimes(HMODULE (&found)[RUNTIME_LIBRARY_COUNT]) {
  ModuleSearch search;
  HMODULE(&loaded_modules)[MODULE_SNAPSHOT_CAPACITY] = search.loaded_modules;
  DWORD needed = 0;
  bool listed = K32EnumProcessModules(GetCurrentProcess(), loaded_modules, sizeof loaded_modules,
                                      &needed) != 0 &&
                needed <= sizeof loaded_modules;
  for (size_t i = 0; i < RUNTIME_LIBRARY_COUNT; ++i) {
    found[i] = nullptr;
    // Without a complete list, the lookup by name still gives the same answer, only slower.
    if (!listed) found[i] = GetModuleHandleW(runtime_library_names[i]);
  }
  if (!listed) return;
  for (DWORD m = 0; m < needed / sizeof(HMODULE); ++m) {
    int length = 0;
    const Utf16* name = module_base_name(loaded_modules[m], search.module_path, &length);
    if (name == nullptr) continue;
    for (size_t i = 0; i < RUNTIME_LIBRARY_COUNT; ++i) {
      // The first module of a name in load order, as the loader's own lookup finds it; letter
      // case compares as the file system does.
      if (found[i] == nullptr &&
          CompareStringOrdinal(name, length, runtime_library_names[i], -1, TRUE) == CSTR_EQUAL) {
        found[i] = loaded_modules[m];
        break;
      }
    }
  }
}

// Heap copies live until the process ends; there is nothing sensible to do without one.
Utf16* heap_units(size_t count) {
  void* memory = std::malloc(count * sizeof(Utf16));
  if (memory == nullptr) process_abort();
  return static_cast<Utf16*>(memory);
}

}  // namespace

Utf16* env_get_wide(const Utf16* name) {
  Utf16 value_buffer[ENV_VALUE_UNITS];
  DWORD length = GetEnvironmentVariableW(name, value_buffer, ENV_VALUE_UNITS);
  if (length == 0 || length >= ENV_VALUE_UNITS) return nullptr;
  Utf16* copy = heap_units(length + 1);
  std::wmemcpy(copy, value_buffer, length);
  copy[length] = 0;
  return copy;
}

Utf16* env_get(const char* name) {
  Utf16 wide_name[ENV_NAME_UNITS];
  widen_ascii(name, wide_name, ENV_NAME_UNITS);
  return env_get_wide(wide_name);
}

void env_set(const char* name, const Utf16* value) {
  Utf16 wide_name[ENV_NAME_UNITS];
  widen_ascii(name, wide_name, ENV_NAME_UNITS);
  SetEnvironmentVariableW(wide_name, value);
  env_apply_to_runtimes(name, value);
}

void env_unset(const char* name) {
  Utf16 wide_name[ENV_NAME_UNITS];
  widen_ascii(name, wide_name, ENV_NAME_UNITS);
  SetEnvironmentVariableW(wide_name, nullptr);
  env_apply_to_runtimes(name, L"");
}

void env_apply_to_runtimes(const char* name, const Utf16* value) {
  Utf16 wide_name[ENV_RUNTIME_NAME_UNITS];
  widen_ascii(name, wide_name, ENV_RUNTIME_NAME_UNITS);
  size_t name_length = utf16_length(wide_name);
  // A missing value, like an empty one, removes the variable from the runtimes.
  if (value == nullptr) value = L"";
  size_t value_length = utf16_length(value);
  // The runtimes may keep the text, so it is never released.
  Utf16* assignment = heap_units(name_length + value_length + 2);
  std::wmemcpy(assignment, wide_name, name_length);
  assignment[name_length] = L'=';
  std::wmemcpy(assignment + name_length + 1, value, value_length);
  assignment[name_length + 1 + value_length] = 0;

  _wputenv(assignment);
  HMODULE loaded[RUNTIME_LIBRARY_COUNT];
  find_loaded_runtimes(loaded);
  for (HMODULE module : loaded) {
    if (module == nullptr) continue;
    auto put =
        reinterpret_cast<WPutEnv>(reinterpret_cast<void*>(GetProcAddress(module, "_wputenv")));
    if (put != nullptr) put(assignment);
  }
}
