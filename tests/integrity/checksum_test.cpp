// CRC-32 of byte ranges: the check value, the empty range, and pieces against one pass.
#include "integrity/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(BufferChecksumTest, KnownValues) {
  EXPECT_EQ(buffer_checksum("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(buffer_checksum("a", 1), 0xE8B7BE43u);
  // An empty range never touches the data.
  EXPECT_EQ(buffer_checksum(nullptr, 0), 0u);
  EXPECT_EQ(continue_checksum(0xCBF43926u, nullptr, 0), 0xCBF43926u);
}

TEST(BufferChecksumTest, PiecesGiveTheOnePassValue) {
  std::vector<uint8_t> data(100003);
  uint32_t state = 12345;
  for (uint8_t& byte : data) {
    // The fixed seed repeats the same bytes on every run; the top byte is taken because the low
    // bits of this generator cycle quickly.
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  const uint32_t whole = buffer_checksum(data.data(), data.size());
  // No size above 1 divides 100003, so the last piece is short: 4096 leaves 1699 bytes after 24
  // full pieces.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{32768}, size_t{65536 + 1}}) {
    // 0 is the checksum of the empty range, hence the starting value.
    uint32_t crc = 0;
    for (size_t offset = 0; offset < data.size(); offset += piece) {
      size_t length = std::min(piece, data.size() - offset);
      crc = continue_checksum(crc, data.data() + offset, length);
    }
    EXPECT_EQ(crc, whole) << "pieces of " << piece;
  }
}

TEST(BufferChecksumTest, ZeroReadsAsOne) {
  // Only 0 changes, so 0 and 1 give the same result.
  EXPECT_EQ(nonzero_checksum(0), 1u);
  EXPECT_EQ(nonzero_checksum(1), 1u);
  EXPECT_EQ(nonzero_checksum(0xCBF43926u), 0xCBF43926u);
}

}  // namespace
