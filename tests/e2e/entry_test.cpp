// Each stub is entered where it claims: the runtime's start-up of the GUI stub calls its own
// wmain, which enters wWinMain; the console stub's wmain is the launcher's. Read from the link
// maps written beside the stubs, which name the object that defines each entry.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_support.h"

namespace {

// The object file that defines `symbol` in a link map, or "" when nothing does.
std::string defining_object(const std::string& map, const std::string& symbol) {
  std::string object;
  size_t start = 0;
  while (start < map.size()) {
    size_t end = map.find('\n', start);
    if (end == std::string::npos) end = map.size();
    std::string line = map.substr(start, end - start);
    if (line.rfind(" .text", 0) == 0) object = line.substr(line.find_last_of(' ') + 1);
    size_t at = line.rfind(" " + symbol);
    if (line.rfind("                0x", 0) == 0 && at != std::string::npos &&
        at + 1 + symbol.size() == line.size()) {
      return object;
    }
    start = end + 1;
  }
  return "";
}

TEST(StubEntry, GuiStubEntersWWinMainAndConsoleStubWmain) {
  std::string gui = read_file(build_bin_directory() + L"\\onefile-stub.map");
  std::string console = read_file(build_bin_directory() + L"\\onefile-stub-console.map");
  EXPECT_NE(defining_object(gui, "wWinMain").find("entry_gui_win32"), std::string::npos);
  EXPECT_NE(defining_object(gui, "wmain").find("libmingw32.a"), std::string::npos)
      << "the runtime's wmain, which calls wWinMain, must be the one linked";
  EXPECT_NE(defining_object(console, "wmain").find("entry_console_win32"), std::string::npos);
  EXPECT_EQ(defining_object(console, "wWinMain"), "");
}

}  // namespace
