// The image: the application's files gathered, checked and compressed behind their table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "image/exclude.h"

namespace pack {

// One file of the application: its name as stored (UTF-8, backslashes between components)
// and where its bytes come from.
struct InputFile {
  std::string name;
  std::filesystem::path source;
};

// The decoded size a frame aims at: an application of 100 MB still gives each core of a
// two-core machine several frames, and a frame is no larger than the window level 19 picks,
// so a decoder holds no more than before. Each frame starts without the content before it,
// which costs about 3% of size on typical binaries at 8 MiB (5% at 4 MiB, 7% at 2 MiB).
constexpr uint64_t DEFAULT_FRAME_SIZE = 8 << 20;
constexpr uint64_t MIN_FRAME_SIZE = 64 << 10;
constexpr uint64_t MAX_FRAME_SIZE = 32 << 20;

struct CompressionOptions {
  int level = 19;
  int threads = 0;  // 0: every core
  bool long_window = false;
  // 0: DEFAULT_FRAME_SIZE, or one frame with `long_window`.
  uint64_t frame_size = 0;
  bool single_frame = false;
  bool quiet = true;  // progress on standard error only when false and it is a terminal
};

struct LeftOut {
  uint64_t files = 0;
  uint64_t bytes = 0;
  // Each file left out (stored name) and the pattern that left it out, for the dependency
  // check to say so when a module needs one of them.
  std::vector<std::pair<std::string, std::string>> named;
};

// Every regular file below `root`: the main program first, the rest in a fixed order. Checks
// every name and the main program; throws on the first problem. Symbolic links and other
// non-regular files are refused; empty folders are left out. Warnings (a main program that
// does not look like a Windows executable) go to `warnings`, or to standard error without it.
// What `exclusions` leave out is neither checked nor packed, only counted in `left_out`; the
// main program cannot be left out.
std::vector<InputFile> collect_folder(const std::filesystem::path& root, const std::string& main,
                                      std::vector<std::string>* warnings = nullptr,
                                      const Exclusions* exclusions = nullptr,
                                      LeftOut* left_out = nullptr);

// Why a stored name (UTF-8, backslashes between components) cannot be used on Windows, or ""
// when it can.
std::string name_problem(const std::string& utf8_name);
// Names that would land on the same file or folder on Windows, where letter case does not
// count: one message per clash, empty when there is none.
std::vector<std::string> name_clashes(const std::vector<std::string>& utf8_names);

// Writes a complete image of `files` in table order to `out`, reading each file in pieces:
// memory does not grow with the application.
void write_image(const std::vector<InputFile>& files, const CompressionOptions& options,
                 ByteSink* out);
// The same image in memory.
std::vector<uint8_t> build_image(const std::vector<InputFile>& files,
                                 const CompressionOptions& options);

}  // namespace pack
