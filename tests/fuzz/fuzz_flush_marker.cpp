// Fuzz target: the mark of unflushed files, which decides whether a start reads every file's
// content again.
//
// The input's last 16 bytes are the boot time and the time now as a start reads them; the rest
// is the mark's file, read as it is and, where it has a mark's size, with its checksum made
// right. A mark that is read must be written back as the same bytes, and its state must follow
// from the times alone: another boot beyond the tolerance checks every file, and only a mark of
// this boot at least the settling time old is removed unread.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "integrity/checksum.h"
#include "unpack/flush_marker.h"

namespace {

uint64_t load_u64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

void check_marker(const uint8_t* bytes, uint64_t size, uint64_t boot_time, uint64_t now) {
  FlushMarker marker;
  if (!read_flush_marker_bytes(bytes, size, &marker)) return;
  FUZZ_REQUIRE(size == FLUSH_MARKER_BYTES);
  uint8_t again[FLUSH_MARKER_BYTES];
  write_flush_marker_bytes(marker, again);
  FUZZ_REQUIRE(std::memcmp(again, bytes, FLUSH_MARKER_BYTES) == 0);

  FlushState state = flush_state(marker, boot_time, now);
  uint64_t apart =
      marker.boot_time > boot_time ? marker.boot_time - boot_time : boot_time - marker.boot_time;
  if (apart > SAME_BOOT_TOLERANCE) {
    FUZZ_REQUIRE(state == FlushState::earlier_boot);
  } else if (now >= marker.written_time && now - marker.written_time >= FLUSH_SETTLE_TIME) {
    FUZZ_REQUIRE(state == FlushState::settled);
  } else {
    FUZZ_REQUIRE(state == FlushState::settling);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t boot_time = 0, now = 0;
  if (size >= 16) {
    size -= 16;
    boot_time = load_u64(data + size);
    now = load_u64(data + size + 8);
  }
  std::vector<uint8_t> bytes(data, data + size);
  check_marker(bytes.data(), bytes.size(), boot_time, now);
  if (bytes.size() == FLUSH_MARKER_BYTES) {
    uint32_t checksum = nonzero_checksum(buffer_checksum(bytes.data(), 24));
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<uint8_t>(checksum >> (8 * i));
    check_marker(bytes.data(), bytes.size(), boot_time, now);
  }
  return 0;
}
