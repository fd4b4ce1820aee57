/*
 * Splits the line with CommandLineToArgvW and copies the arguments out before LocalFree releases
 * the block that holds them.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/platform_splitter.h"

bool platform_split(const Text& line, std::vector<Text>* arguments) {
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  FUZZ_REQUIRE(split != nullptr);
  arguments->assign(split, split + count);
  LocalFree(split);
  return true;
}
