// Packing a folder, as build, image and check start it: the files collected and checked, the
// compression options and the numbers of the summary line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "args.h"
#include "pack_core.h"

namespace cli {

pack::CompressionOptions compression_from(const Args& args);

struct Collected {
  std::vector<pack::InputFile> files;
  pack::LeftOut left_out;
  pack::DependencyReport report;
  uint64_t bytes = 0;           // of the files packed, as they were collected
  uint32_t main_subsystem = 0;  // the main program's: window or console
};

// The main program's subsystem; throws, naming the reason and then `consequence`, when it is
// no Windows program.
uint32_t main_program_subsystem(const pack::InputFile& main, const char* consequence);

// Files are collected and checked before anything slow happens; `output` is empty when
// nothing is to be written, and otherwise never among the files packed.
Collected collect(const Args& args, const std::filesystem::path& output);

// What the exclude patterns left out, for the summary line; "" when none were given.
std::string left_out_text(const Args& args, const pack::LeftOut& left_out);
uint64_t total_size(const std::vector<pack::InputFile>& files);

}  // namespace cli
