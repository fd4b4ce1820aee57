#include "unpack/unpack_progress.h"

#include <atomic>

#include "image/table_walk.h"

namespace {

enum class UnpackState : uint32_t { running, stop_requested, finished };

// One unpack's progress, shared on purpose by three threads, each field atomic: the writer
// advances the counts and asks whether to go on, the display's thread reads them and may ask
// for a stop, the main thread begins and finishes the unpack. At file scope because the
// display's thread and the test builds' paced checkpoint read them through calls that take no
// object of ours.

std::atomic<uint64_t> bytes_done{0};
std::atomic<uint64_t> bytes_total{0};
std::atomic<UnpackState> state{UnpackState::running};

}  // namespace

uint64_t table_content_bytes(const PayloadHeader& header) {
  TableWalk walk = begin_table_walk(header);
  TableEntryAt at;
  // The walk sums the sizes as it goes.
  while (next_table_entry(&walk, &at)) continue;
  return walk.next_offset;
}

void unpack_progress_begin(uint64_t total_bytes) {
  bytes_done.store(0);
  bytes_total.store(total_bytes);
  state.store(UnpackState::running);
}

bool unpack_stop_requested() { return state.load() == UnpackState::stop_requested; }

void unpack_progress_advance(uint64_t bytes) {
  bytes_done.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t unpack_bytes_done() { return bytes_done.load(std::memory_order_relaxed); }

uint64_t unpack_bytes_total() { return bytes_total.load(std::memory_order_relaxed); }

bool request_unpack_stop() {
  UnpackState expected = UnpackState::running;
  return state.compare_exchange_strong(expected, UnpackState::stop_requested) ||
         expected == UnpackState::stop_requested;
}

bool finish_unpack() {
  UnpackState expected = UnpackState::running;
  return state.compare_exchange_strong(expected, UnpackState::finished) ||
         expected == UnpackState::finished;
}
