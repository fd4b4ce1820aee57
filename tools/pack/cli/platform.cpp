#include "platform.h"

#include "pack_core.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace cli {

namespace fs = std::filesystem;

void emit(FILE* stream, const std::string& text) {
#if defined(_WIN32)
  HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    std::fflush(stream);
    std::u16string units = pack::utf8_to_utf16(text);
    std::wstring wide(units.begin(), units.end());
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

fs::path tool_directory() {
#if defined(_WIN32)
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw pack::PackError("cannot find this tool's own executable");
    if (length < buffer.size()) return fs::path(buffer.substr(0, length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw pack::PackError("cannot find this tool's own executable: " + error.message());
  return self.parent_path();
#endif
}

using pack::in_quotes;

}  // namespace cli
