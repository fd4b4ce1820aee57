// Decoding the selected frames of an indexed stream ahead of the extraction, on threads of
// their own: each thread has its own context and decodes one whole frame at a time straight
// into a buffer of the frame's size, so a frame needs no window beyond its own content; a lone
// frame is decoded by the thread that asks for it. The extraction takes the frames in
// selection order and gives each back once it is done with it.
#pragma once

#include <cstdint>

#include "image/seek_table.h"

// At most this many decoder threads, and never more frame buffers than fit the budget.
constexpr uint32_t MAX_FRAME_DECODERS = 8;
constexpr uint64_t FRAME_BUFFER_BUDGET = 0x8000000;  // 128 MiB

// Starts decoding the `count` frames listed in `frames` (increasing indices into `table`) of
// the stream at `stream`, each only as far as `needed` says: a frame wanted whole must decode
// to exactly its indexed size, one wanted in part stops once its needed bytes are out. False
// when not even one decoder could be set up: nothing is left allocated then, and the stream is
// to be read in order instead.
bool start_frame_decoders(const uint8_t* stream, const SeekTable& table, const uint32_t* frames,
                          const uint32_t* needed, uint32_t count);
// How many decoder threads run.
uint32_t frame_decoder_threads();
// The content of the `k`-th selected frame, once it is decoded as far as it is needed; null
// when it did not decode to what the index says.
const uint8_t* decoded_frame(uint32_t k);
// Gives the `k`-th frame's buffer back; frames are given back in selection order.
void release_decoded_frame(uint32_t k);
// Ends the decoder threads and frees their contexts and buffers.
void stop_frame_decoders();
bool frame_decoders_allocated();
