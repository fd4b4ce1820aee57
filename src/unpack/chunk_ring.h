// The hand-over between the decoder and the writer during an unpack: a fixed ring of slots that
// the decoder fills in turn and the writer empties in the same order. Two running counts tell
// which slots are whose, so neither side ever touches a slot the other one holds.
#pragma once

#include <cstdint>

// A power of two, so that a slot follows from a count by masking.
constexpr uint32_t RING_SLOTS = 32;
static_assert((RING_SLOTS & (RING_SLOTS - 1)) == 0, "the ring size must be a power of two");

struct RingCounts {
  uint64_t filled;   // slots handed to the writer so far
  uint64_t emptied;  // slots the writer has finished with so far
};

// The slot that the count-th fill (or emptying), counted from 0, uses.
inline uint32_t ring_slot(uint64_t count) {
  return static_cast<uint32_t>(count & (RING_SLOTS - 1));
}

// Whether the decoder may fill the slot ring_slot(filled): the writer is not holding it.
inline bool ring_has_room(const RingCounts& counts) {
  return counts.filled - counts.emptied < RING_SLOTS;
}

// Whether the writer has a filled slot, ring_slot(emptied), waiting.
inline bool ring_has_work(const RingCounts& counts) { return counts.filled != counts.emptied; }

// A side that had to wait is woken only once the other has made a batch of progress, not after
// every slot: each sleep and wake is a trip through the scheduler, and on a busy machine a
// thread that slept may wait long for its next turn.
constexpr uint32_t WRITER_WAKE_SLOTS = RING_SLOTS / 4;
constexpr uint32_t DECODER_WAKE_SLOTS = RING_SLOTS / 2;

// Whether a writer that found the ring empty goes on: a batch of filled slots is waiting, or
// the last slot has been handed over (`closed`) and something is waiting.
inline bool ring_wakes_writer(const RingCounts& counts, bool closed) {
  uint64_t waiting = counts.filled - counts.emptied;
  return waiting >= WRITER_WAKE_SLOTS || (closed && waiting > 0);
}

// Whether a decoder that found the ring full goes on: enough slots are free again.
inline bool ring_wakes_decoder(const RingCounts& counts) {
  return RING_SLOTS - (counts.filled - counts.emptied) >= DECODER_WAKE_SLOTS;
}
