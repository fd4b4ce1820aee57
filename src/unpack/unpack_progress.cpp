#include "unpack/unpack_progress.h"

#include "image/table_walk.h"

uint64_t table_content_bytes(const PayloadHeader& header) {
  TableWalk walk = begin_table_walk(header);
  TableEntryAt at;
  // The walk sums the sizes as it goes.
  while (next_table_entry(&walk, &at)) continue;
  return walk.next_offset;
}

void unpack_progress_begin(UnpackProgress* progress, uint64_t total_bytes) {
  progress->bytes_done.store(0);
  progress->bytes_total.store(total_bytes);
  progress->state.store(UnpackState::running);
}

bool unpack_stop_requested(const UnpackProgress& progress) {
  return progress.state.load() == UnpackState::stop_requested;
}

void unpack_progress_advance(UnpackProgress* progress, uint64_t bytes) {
  progress->bytes_done.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t unpack_bytes_done(const UnpackProgress& progress) {
  return progress.bytes_done.load(std::memory_order_relaxed);
}

uint64_t unpack_bytes_total(const UnpackProgress& progress) {
  return progress.bytes_total.load(std::memory_order_relaxed);
}

bool request_unpack_stop(UnpackProgress* progress) {
  UnpackState expected = UnpackState::running;
  return progress->state.compare_exchange_strong(expected, UnpackState::stop_requested) ||
         expected == UnpackState::stop_requested;
}

bool finish_unpack(UnpackProgress* progress) {
  UnpackState expected = UnpackState::running;
  return progress->state.compare_exchange_strong(expected, UnpackState::finished) ||
         expected == UnpackState::finished;
}
