#include <windows.h>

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

using WPutEnv = int(__cdecl*)(const wchar_t*);

Utf16 value_buffer[ENV_VALUE_UNITS];

// Heap copies live until the process ends; there is nothing sensible to do without one.
Utf16* heap_units(size_t count) {
  void* memory = std::malloc(count * sizeof(Utf16));
  if (memory == nullptr) process_abort();
  return static_cast<Utf16*>(memory);
}

}  // namespace

Utf16* env_get_wide(const Utf16* name) {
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
  for (const wchar_t* library : runtime_library_names) {
    HMODULE module = GetModuleHandleW(library);
    if (module == nullptr) continue;
    auto put =
        reinterpret_cast<WPutEnv>(reinterpret_cast<void*>(GetProcAddress(module, "_wputenv")));
    if (put != nullptr) put(assignment);
  }
}
