// A console program that ends at once with status 0, or after the milliseconds given as its
// first argument (long enough for a memory sampler to see its parent).
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) Sleep(static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)));
  return 0;
}
