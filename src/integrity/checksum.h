// CRC-32 (the zlib/gzip/PNG variant) of a byte range and of a file on disk.
#pragma once

#include <cstdint>

// The plain CRC-32 of the range; 0 for an empty range.
uint32_t buffer_checksum(const void* data, uint64_t length);

// Carries the plain CRC-32 `crc` of earlier bytes on over the range, so that bytes seen piece
// by piece give the same value as one pass; start with 0.
uint32_t continue_checksum(uint32_t crc, const void* data, uint64_t length);

// A CRC of 0 reads as 1, so that 0 can mean "no checksum".
inline uint32_t nonzero_checksum(uint32_t crc) { return crc == 0 ? 1 : crc; }
