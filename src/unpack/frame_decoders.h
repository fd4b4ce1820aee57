// Decoding the selected frames of an indexed stream ahead of the extraction, on threads of
// their own: each thread has its own context and decodes one whole frame at a time straight
// into a buffer of the frame's size, so a frame needs no window beyond its own content; a lone
// frame is decoded by the thread that asks for it. The extraction takes the frames in
// selection order and gives each back once it is done with it.
#pragma once

#include <cstdint>

#include "image/seek_table.h"
#include "unpack/sync_storage.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

// At most this many decoder threads, and never more frame buffers than fit the budget.
constexpr uint32_t MAX_FRAME_DECODERS = 8;
constexpr uint64_t FRAME_BUFFER_BUDGET = 0x8000000;  // 128 MiB
// One buffer more than decoders, so that every decoder can work while the extraction reads.
constexpr uint32_t MAX_FRAME_BUFFERS = MAX_FRAME_DECODERS + 1;

struct FrameDecoders;

struct FrameDecoder {
  void* thread;
  ZSTD_DCtx* context;
  FrameDecoders* owner;
};

// The decoders of one extraction, their buffers and what they share with it. Zero is the state
// with none started.
struct FrameDecoders {
  FrameDecoder decoders[MAX_FRAME_DECODERS];
  uint32_t decoder_count;
  // One frame is decoded by the thread that asks for it: starting a thread costs more than the
  // overlap could give back.
  ZSTD_DCtx* inline_context;
  uint8_t* buffers[MAX_FRAME_BUFFERS];
  uint32_t buffer_count;

  // Set before the threads start and only read while they run.
  const uint8_t* frames_stream;
  SeekTable frames_table;
  const uint32_t* selected_frames;
  const uint32_t* needed_bytes;
  uint32_t selected_count;
  // Where each selected frame's compressed bytes start, filled in selection order.
  uint64_t* frame_offsets;

  // Shared by the decoders and the extraction, all under frames_lock.
  SlimLock frames_lock;
  SlimCondition frame_done;
  SlimCondition buffer_free;
  uint32_t next_to_decode;
  uint32_t released;  // frames given back, all in selection order
  bool stopping;
  // Per buffer: the selected frame it holds once decoded (UINT32_MAX: none), and whether it
  // decoded to exactly what the index says.
  uint32_t buffer_frame[MAX_FRAME_BUFFERS];
  bool buffer_sound[MAX_FRAME_BUFFERS];
};

// Starts decoding the `count` frames listed in `frames` (increasing indices into `table`) of
// the stream at `stream`, each only as far as `needed` says: a frame wanted whole must decode
// to exactly its indexed size, one wanted in part stops once its needed bytes are out. False
// when not even one decoder could be set up: nothing is left allocated then, and the stream is
// to be read in order instead.
bool start_frame_decoders(FrameDecoders* decoders, const uint8_t* stream, const SeekTable& table,
                          const uint32_t* frames, const uint32_t* needed, uint32_t count);
// How many decoder threads run.
uint32_t frame_decoder_threads(const FrameDecoders& decoders);
// The content of the `k`-th selected frame, once it is decoded as far as it is needed; null
// when it did not decode to what the index says.
const uint8_t* decoded_frame(FrameDecoders& decoders, uint32_t k);
// Gives the `k`-th frame's buffer back; frames are given back in selection order.
void release_decoded_frame(FrameDecoders& decoders, uint32_t k);
// Ends the decoder threads and frees their contexts and buffers.
void stop_frame_decoders(FrameDecoders* decoders);
bool frame_decoders_allocated(const FrameDecoders& decoders);
