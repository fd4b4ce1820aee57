// Attaching an image to a launcher stub as a new section, with the settings filled in.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_stream.h"
#include "executable/settings.h"

namespace pack {

// Everything of a packed executable in front of its image: the stub with the new section and
// `settings` filled in, and where the header checksum goes once the whole file is known.
struct ExecutableHead {
  std::vector<uint8_t> bytes;
  uint64_t image_size = 0;
  uint64_t file_size = 0;  // head, image and the padding of the last section
  uint64_t checksum_offset = 0;
};
// Checks the stub and the settings, and lays out an executable for an image of `image_size`
// bytes; writes nothing.
ExecutableHead plan_executable(const std::vector<uint8_t>& stub, uint64_t image_size,
                               const Settings& settings);
// Writes the head, the image copied from `image` in pieces and the padding to `out`, then the
// header checksum over all of it.
void write_executable(const ExecutableHead& head, ByteSource* image, ByteSink* out);
// A copy of `stub` carrying `image` and `settings`, in memory.
std::vector<uint8_t> embed_image(const std::vector<uint8_t>& stub,
                                 const std::vector<uint8_t>& image, const Settings& settings);

}  // namespace pack
