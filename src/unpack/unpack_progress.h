// How far an unpack has come, and a request to stop it: the writer counts the bytes it has
// handled, a window that shows the unpack reads the counts and may ask it to stop. Safe to
// call from any thread.
#pragma once

#include <cstdint>

#include "image/image_format.h"

// The sum of the sizes of the table's entries, as far as the table reads; it saturates
// rather than wraps. Bounded by the table's size.
uint64_t table_content_bytes(const PayloadHeader& header);

// Before the unpack: what it has to handle.
void unpack_progress_begin(uint64_t total_bytes);
// The writer, before each piece of a file: false once a stop was asked for; the piece is then
// left alone. A file of its own, so that a test build can pace the unpack here.
bool unpack_may_go_on();
bool unpack_stop_requested();
// The writer, after each piece it has handled (written, or passed over for a file kept as it
// was).
void unpack_progress_advance(uint64_t bytes);

uint64_t unpack_bytes_done();
uint64_t unpack_bytes_total();

// Asks the unpack to stop before its next piece. False when it has already ended: the stop
// came too late and the unpack stands complete.
bool request_unpack_stop();
// After the last piece: true when the unpack ended complete, false when a stop was asked for
// first, in which case no child may be started.
bool finish_unpack();
