/*
 * Builds each wider field from two halves of the next narrower one, the low half first, so the
 * byte order of the host does not matter.
 */
#include "common/little_endian.h"

namespace pack {

uint32_t load_u16(const Bytes& bytes, uint64_t at) { return bytes[at] | bytes[at + 1] << 8; }
uint32_t load_u32(const Bytes& bytes, uint64_t at) {
  // The bytes 78 56 34 12 give 0x5678 and 0x1234, together 0x12345678.
  return load_u16(bytes, at) | static_cast<uint32_t>(load_u16(bytes, at + 2)) << 16;
}
uint64_t load_u64(const Bytes& bytes, uint64_t at) {
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return load_u32(bytes, at) | static_cast<uint64_t>(load_u32(bytes, at + 4)) << 32;
}
void store_u16(Bytes* bytes, uint64_t at, uint32_t value) {
  (*bytes)[at] = static_cast<uint8_t>(value);
  (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}
void store_u32(Bytes* bytes, uint64_t at, uint32_t value) {
  store_u16(bytes, at, value & 0xFFFF);
  store_u16(bytes, at + 2, value >> 16);
}
void store_u64(Bytes* bytes, uint64_t at, uint64_t value) {
  store_u32(bytes, at, static_cast<uint32_t>(value));
  store_u32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace pack
