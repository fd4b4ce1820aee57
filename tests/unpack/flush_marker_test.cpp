#include "unpack/flush_marker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr uint64_t SECOND = 10000000;
constexpr uint64_t BOOT = 134000000000000000ull;

TEST(FlushMarker, TheStateFollowsTheBootAndTheMinute) {
  struct Case {
    const char* what;
    uint64_t boot_now;
    uint64_t written;
    uint64_t now;
    FlushState state;
  };
  const uint64_t written = BOOT + 3600 * SECOND;
  const Case cases[] = {
      {"just written", BOOT, written, written, FlushState::settling},
      {"a second short of the minute", BOOT, written, written + 59 * SECOND, FlushState::settling},
      {"the minute", BOOT, written, written + 60 * SECOND, FlushState::settled},
      {"the boot read a little later", BOOT + 2 * SECOND, written, written + 61 * SECOND,
       FlushState::settled},
      {"the boot read a little earlier", BOOT - 2 * SECOND, written, written + 61 * SECOND,
       FlushState::settled},
      {"a later boot", BOOT + 7200 * SECOND, written, written + 7300 * SECOND,
       FlushState::earlier_boot},
      {"a later boot, soon after", BOOT + 6 * SECOND, written, written + 10 * SECOND,
       FlushState::earlier_boot},
      {"a clock set back since", BOOT, written, written - 3600 * SECOND, FlushState::settling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flush_state({BOOT, c.written}, c.boot_now, c.now), c.state);
  }
}

TEST(FlushMarker, OnlyAWholeMarkReadsBack) {
  uint8_t bytes[FLUSH_MARKER_BYTES];
  write_flush_marker_bytes({BOOT, BOOT + SECOND}, bytes);
  FlushMarker read;
  ASSERT_TRUE(read_flush_marker_bytes(bytes, sizeof bytes, &read));
  EXPECT_EQ(read.boot_time, BOOT);
  EXPECT_EQ(read.written_time, BOOT + SECOND);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    uint8_t damaged[FLUSH_MARKER_BYTES];
    std::copy(bytes, bytes + sizeof bytes, damaged);
    damaged[i] ^= 0x10;
    EXPECT_FALSE(read_flush_marker_bytes(damaged, sizeof damaged, &read)) << "byte " << i;
  }
  EXPECT_FALSE(read_flush_marker_bytes(bytes, sizeof bytes - 1, &read));
}

}  // namespace
