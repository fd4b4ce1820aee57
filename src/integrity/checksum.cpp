/*
 * Runs zlib's crc32 over a range of any 64-bit length, each piece starting from the CRC of the one
 * before.
 */
#include "integrity/checksum.h"

#include <zlib.h>

uint32_t continue_checksum(uint32_t crc, const void* data, uint64_t length) {
  const unsigned char* piece = static_cast<const unsigned char*>(data);
  uLong running = crc;
  // zlib takes 32-bit lengths; the CRC carries on across pieces.
  constexpr uint64_t MAX_PIECE = 0xFFFFFFFFu;
  while (length > 0) {
    // A range of 0x100000004 bytes takes two rounds: 0xFFFFFFFF bytes, then 5.
    uint64_t piece_length = length < MAX_PIECE ? length : MAX_PIECE;
    running = crc32(running, piece, static_cast<uInt>(piece_length));
    piece += piece_length;
    length -= piece_length;
  }
  return static_cast<uint32_t>(running);
}

uint32_t buffer_checksum(const void* data, uint64_t length) {
  return continue_checksum(0, data, length);
}
