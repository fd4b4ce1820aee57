// Little-endian fields of files from others, read and written in memory. The one reader of
// such fields in the tool: callers check the bounds before they read.
#pragma once

#include <cstdint>
#include <vector>

namespace pack {

using Bytes = std::vector<uint8_t>;

uint32_t load_u16(const Bytes& bytes, uint64_t at);
uint32_t load_u32(const Bytes& bytes, uint64_t at);
uint64_t load_u64(const Bytes& bytes, uint64_t at);
void store_u16(Bytes* bytes, uint64_t at, uint32_t value);
void store_u32(Bytes* bytes, uint64_t at, uint32_t value);
void store_u64(Bytes* bytes, uint64_t at, uint64_t value);

// `value` rounded up to a multiple of `alignment` (not 0).
inline uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace pack
