#include "unpack/flush_marker.h"

#include "integrity/checksum.h"

namespace {

constexpr uint8_t MARKER_MAGIC[8] = {'o', 'f', 'u', 'n', 'f', 'l', 's', 'h'};

void store_u64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t load_u64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void write_flush_marker_bytes(const FlushMarker& marker, uint8_t out[FLUSH_MARKER_BYTES]) {
  for (int i = 0; i < 8; ++i) out[i] = MARKER_MAGIC[i];
  store_u64(out + 8, marker.boot_time);
  store_u64(out + 16, marker.written_time);
  uint32_t checksum = nonzero_checksum(buffer_checksum(out, 24));
  for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<uint8_t>(checksum >> (8 * i));
}

bool read_flush_marker_bytes(const uint8_t* bytes, uint64_t size, FlushMarker* marker) {
  if (size != FLUSH_MARKER_BYTES) return false;
  for (int i = 0; i < 8; ++i) {
    if (bytes[i] != MARKER_MAGIC[i]) return false;
  }
  uint32_t checksum = 0;
  for (int i = 3; i >= 0; --i) checksum = checksum << 8 | bytes[24 + i];
  if (nonzero_checksum(buffer_checksum(bytes, 24)) != checksum) return false;
  marker->boot_time = load_u64(bytes + 8);
  marker->written_time = load_u64(bytes + 16);
  return true;
}

FlushState flush_state(const FlushMarker& marker, uint64_t boot_time, uint64_t now) {
  if (distance(marker.boot_time, boot_time) > SAME_BOOT_TOLERANCE) return FlushState::earlier_boot;
  // A clock set back since the writing: it cannot tell how long ago that was.
  if (now < marker.written_time) return FlushState::settling;
  return now - marker.written_time >= FLUSH_SETTLE_TIME ? FlushState::settled
                                                        : FlushState::settling;
}
