// The 64-bit xxHash of a buffer, seed 0: what an index with checksums gives each frame (its
// low 32 bits), the same value a frame's own content checksum holds. The decoder library keeps
// its copy private, so the tool carries this one; its test compares it with frames' checksums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pack {

uint64_t xxh64(const uint8_t* data, size_t size);

}  // namespace pack
