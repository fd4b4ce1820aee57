// The ring between the decoder and the writer: slots are used in turn, the decoder never gets
// a slot the writer still holds, and the counts stay right past 32 bits.
#include "unpack/chunk_ring.h"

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

// A side that waits is woken after a batch, never after nothing, and never left waiting when
// the other side can no longer go on: a full ring wakes the writer, an empty one the decoder,
// and the end slot lets the writer take the last few.
TEST(ChunkRing, WakesComeInBatchesAndNeverStrandASide) {
  struct WakeCase {
    uint32_t waiting;  // filled slots not yet emptied
    bool closed;
    bool writer_goes_on;
    bool decoder_goes_on;
  } cases[] = {
      {0, false, false, true},
      {0, true, false, true},
      {1, false, false, true},
      {1, true, true, true},
      {WRITER_WAKE_SLOTS - 1, false, false, true},
      {WRITER_WAKE_SLOTS, false, true, true},
      {RING_SLOTS - DECODER_WAKE_SLOTS, false, true, true},
      {RING_SLOTS - DECODER_WAKE_SLOTS + 1, false, true, false},
      {RING_SLOTS - 1, false, true, false},
      {RING_SLOTS, false, true, false},
      {RING_SLOTS, true, true, false},
  };
  for (uint64_t start : STARTS) {
    for (const WakeCase& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << start << " + " << c.waiting << (c.closed ? " closed" : ""));
      RingCounts counts = {start + c.waiting, start};
      EXPECT_EQ(ring_wakes_writer(counts, c.closed), c.writer_goes_on);
      EXPECT_EQ(ring_wakes_decoder(counts), c.decoder_goes_on);
    }
  }
  // The writer's batch is never more than a full ring, and the decoder always has room when
  // it is woken.
  static_assert(WRITER_WAKE_SLOTS >= 1 && WRITER_WAKE_SLOTS <= RING_SLOTS, "");
  static_assert(DECODER_WAKE_SLOTS >= 1 && DECODER_WAKE_SLOTS <= RING_SLOTS, "");
}

}  // namespace
