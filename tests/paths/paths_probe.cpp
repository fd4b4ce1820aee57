// A child program for the path tests: it runs one operation of the paths or environment module
// in a process of its own, so that tests can see the launcher's aborts, its own path from
// another folder, and a fresh environment. Prints the result as UTF-8 on standard output.
//   expand TEMPLATE [CAPACITY]   "true:RESULT" or "false"
//   own-path                     the launcher's own path
//   normalise PATH               PATH made a full path as the target directory
//   env-set NAME VALUE           sets NAME (8-bit) to VALUE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "env/env.h"
#include "paths/paths.h"

namespace {

void print(const std::wstring& text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  std::fwrite(narrow.data(), 1, narrow.size(), stdout);
  std::fflush(stdout);
}

WidePath scratch;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"expand" && argc >= 3) {
    size_t capacity = argc >= 4 ? std::wcstoul(argv[3], nullptr, 10) : WIDE_PATH_UNITS;
    if (capacity > WIDE_PATH_UNITS) return 3;
    bool expanded = expand_path_template(scratch.units, argv[2], capacity);
    print(expanded ? L"true:" + std::wstring(scratch.units) : L"false");
    return 0;
  }
  if (mode == L"own-path") {
    static OwnPath own;
    print(own_executable_path(&own));
    return 0;
  }
  if (mode == L"normalise" && argc >= 3) {
    static WidePath target;
    bounded_copy(target.units, WIDE_PATH_UNITS, argv[2], std::wcslen(argv[2]));
    normalise_target_directory(&target);
    print(target.units);
    return 0;
  }
  if (mode == L"env-set" && argc >= 4) {
    std::string name;
    for (const wchar_t* unit = argv[2]; *unit != 0; ++unit)
      name.push_back(static_cast<char>(*unit));
    env_set(name.c_str(), argv[3]);
    print(L"done");
    return 0;
  }
  std::fputs("usage: onefile-paths-probe expand|own-path|normalise|env-set ...\n", stderr);
  return 3;
}
