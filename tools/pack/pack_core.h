// The packing tool's work as a library: the command-line program, its Windows build and the
// end-to-end tests all pack through these calls. Failures throw PackError with a message that
// names the file and the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pack {

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One file of the application: its name as stored (UTF-8, backslashes between components)
// and where its bytes come from.
struct InputFile {
  std::string name;
  std::filesystem::path source;
};

struct CompressionOptions {
  int level = 19;
  int threads = 0;  // 0: every core
  bool long_window = false;
  bool quiet = true;  // progress on standard error only when false and it is a terminal
};

// The build-time settings written into the stub (UTF-8).
struct Settings {
  std::string directory_template;
  std::string company;
  std::string product;
  std::string version;
  std::string file_version;
  std::string product_version;
};
Settings default_settings();

// Every regular file below `root`: the main program first, the rest in a fixed order. Checks
// every name and the main program; throws on the first problem.
std::vector<InputFile> collect_folder(const std::filesystem::path& root, const std::string& main);

// A complete image of `files` in table order.
std::vector<uint8_t> build_image(const std::vector<InputFile>& files, const CompressionOptions& options);

// A copy of `stub` carrying `image` and `settings`. Checks the stub and the settings.
std::vector<uint8_t> embed_image(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& image,
                                 const Settings& settings);

// Converts UTF-8 to UTF-16; throws on bytes that are not valid UTF-8.
std::u16string utf8_to_utf16(const std::string& text);

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path);
// Writes through a temporary file in the same folder and a rename; nothing is left on failure.
void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace pack
