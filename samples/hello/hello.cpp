// A small application to pack: it loads a library that sits beside it, reads a data file from
// a subfolder, and tells where it runs from.
#include <windows.h>

#include <cstdio>
#include <string>

using GreetingFunction = const char* (*)();

int wmain(int argc, wchar_t** argv) {
  wchar_t module[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  std::wstring folder(module, length);
  folder.resize(folder.find_last_of(L'\\'));

  HMODULE library = LoadLibraryW((folder + L"\\greeting.dll").c_str());
  auto greeting = library ? reinterpret_cast<GreetingFunction>(
                                reinterpret_cast<void*>(GetProcAddress(library, "greeting")))
                          : nullptr;
  std::printf("%s\n", greeting ? greeting() : "(greeting.dll did not load)");

  FILE* data = _wfopen((folder + L"\\data\\message.txt").c_str(), L"rb");
  if (data != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, data) != nullptr) std::printf("data: %s", line);
    std::fclose(data);
  }
  std::printf("running from: %ls\n", folder.c_str());
  for (int i = 1; i < argc; ++i) std::printf("argument %d: %ls\n", i, argv[i]);
  return argc - 1;
}
