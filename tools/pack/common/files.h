// Whole files in and out: read at once, or written so that a failure leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/byte_stream.h"

namespace pack {

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path);
// Writes through a temporary file in the same folder and a rename; nothing is left on failure.
// The first form hands `write` the temporary file and returns the size written.
uint64_t write_file_atomically(const std::filesystem::path& path,
                               const std::function<void(ByteSink*)>& write);
void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace pack
