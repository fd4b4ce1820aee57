// How far an unpack has come, and a request to stop it, as an object of its own: the launch's
// payload holds it, the writer reaches it through the payload, the display's thread (the
// progress window or the console line) through the pointer it is started with, and the main
// thread through the launch.
#pragma once

#include <atomic>
#include <cstdint>

#include "image/image_format.h"

enum class UnpackState : uint32_t { running, stop_requested, finished };

// Shared on purpose by three threads: the writer advances the counts and asks whether to go on,
// the display's thread reads the counts and may ask for a stop, the main thread begins each
// unpack before the display's thread starts and finishes it. Atomics suffice because no reader
// needs two fields to agree (a count read a moment late only moves the bar a moment late), and
// the one thing decided between two threads, whether a stop came before the end, is a single
// exchange on `state`. Zero is its state before the first unpack.
struct UnpackProgress {
  std::atomic<uint64_t> bytes_done;
  std::atomic<uint64_t> bytes_total;
  std::atomic<UnpackState> state;
};

// The sum of the sizes of the table's entries, as far as the table reads; it saturates
// rather than wraps. Bounded by the table's size.
uint64_t table_content_bytes(const PayloadHeader& header);

// Before the unpack: what it has to handle.
void unpack_progress_begin(UnpackProgress* progress, uint64_t total_bytes);
// The writer, before each piece of a file: false once a stop was asked for; the piece is then
// left alone. A file of its own, so that a test build can pace the unpack here.
bool unpack_may_go_on(const UnpackProgress& progress);
bool unpack_stop_requested(const UnpackProgress& progress);
// The writer, after each piece it has handled (written, or passed over for a file kept as it
// was).
void unpack_progress_advance(UnpackProgress* progress, uint64_t bytes);

uint64_t unpack_bytes_done(const UnpackProgress& progress);
uint64_t unpack_bytes_total(const UnpackProgress& progress);

// Asks the unpack to stop before its next piece. False when it has already ended: the stop
// came too late and the unpack stands complete.
bool request_unpack_stop(UnpackProgress* progress);
// After the last piece: true when the unpack ended complete, false when a stop was asked for
// first, in which case no child may be started.
bool finish_unpack(UnpackProgress* progress);
