// What the tool asks of the operating system: its standard streams and where it lies.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace cli {

// Text to a standard stream. A Windows console gets UTF-16 so that names show as they are;
// anything else gets the UTF-8 bytes.
void emit(FILE* stream, const std::string& text);
// The folder this tool's executable lies in.
std::filesystem::path tool_directory();

}  // namespace cli
