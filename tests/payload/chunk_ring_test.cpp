// The ring between the decoder and the writer: slots are used in turn, the decoder never gets
// a slot the writer still holds, and the counts stay right past 32 bits.
#include "payload/chunk_ring.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Starting points for the counts: the beginning, and just below where a 32-bit count would wrap.
const uint64_t STARTS[] = {0, (uint64_t{1} << 32) - 3};

TEST(ChunkRing, FillsUpToTheSizeThenWaitsForTheWriter) {
  for (uint64_t start : STARTS) {
    SCOPED_TRACE(start);
    RingCounts counts = {start, start};
    EXPECT_FALSE(ring_has_work(counts));
    std::set<uint32_t> held;
    for (uint32_t i = 0; i < RING_SLOTS; ++i) {
      ASSERT_TRUE(ring_has_room(counts));
      EXPECT_TRUE(held.insert(ring_slot(counts.filled)).second) << "slot handed out twice";
      ++counts.filled;
      EXPECT_TRUE(ring_has_work(counts));
    }
    EXPECT_FALSE(ring_has_room(counts));
    // The writer gives back the oldest slot, and that is the one the decoder gets next.
    uint32_t oldest = ring_slot(counts.emptied);
    ++counts.emptied;
    ASSERT_TRUE(ring_has_room(counts));
    EXPECT_EQ(ring_slot(counts.filled), oldest);
  }
}

TEST(ChunkRing, WriterTakesSlotsInTheOrderTheyWereFilled) {
  for (uint64_t start : STARTS) {
    SCOPED_TRACE(start);
    RingCounts counts = {start, start};
    // Three rounds of the ring, with the writer never more than a few slots behind.
    for (uint32_t i = 0; i < 3 * RING_SLOTS; ++i) {
      uint32_t filled_slot = ring_slot(counts.filled);
      ++counts.filled;
      if (i % 3 == 2) {
        while (ring_has_work(counts)) {
          EXPECT_LE(counts.filled - counts.emptied, 3u);
          ++counts.emptied;
        }
        EXPECT_EQ(ring_slot(counts.emptied - 1), filled_slot);
      }
    }
    EXPECT_EQ(counts.filled - start, 3u * RING_SLOTS);
  }
}

}  // namespace
