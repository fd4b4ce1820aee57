// Where the writer's content comes from: the bytes of the decoded stream, asked for in table
// order. The extraction's own steps call these; nothing outside this folder does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/failure.h"
#include "image/image_format.h"
#include "image/seek_table.h"
#include "unpack/frame_decoders.h"

struct Payload;

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

constexpr size_t DECODE_WINDOW_SIZE = 0x20000;

// The decompression state: one context reads the stream front to back into the window, and
// the window is handed on, a chunk at a time, to the ring.
struct PayloadStream {
  ZSTD_DCtx* context;
  struct {
    const void* src;
    size_t size;
    size_t pos;
  } input;
  uint8_t* window;
  uint64_t fill_level;
  uint64_t read_position;
};

struct FrameCursor {
  uint32_t k;           // the selected frame being read; selected_count before the first
  const uint8_t* data;  // its content
  uint64_t start;       // where its content starts in the decoded stream
  uint64_t end;         // where its needed part ends
  uint32_t scan_frame;  // the next frame of the index whose start is not yet counted
  uint64_t scan_start;
};

// Where the content of one extraction comes from, on the main thread. Zero is the state with
// nothing open.
struct PayloadContent {
  PayloadStream payload_stream;
  // The in-order path: where the stream has been read to.
  uint64_t stream_position;
  // The indexed path: the frames that hold content to write, their decoders, and the one
  // being read.
  bool frames_in_use;
  SeekTable seek_table;
  uint32_t* selected_frames;
  uint32_t* selected_needed;
  uint32_t selected_count;
  FrameCursor frame_cursor;
  FrameDecoders decoders;
};

// From the planned decisions: decodes the selected frames ahead where the stream's index
// serves, or else reads the stream in order; says which in the trace.
Failure open_content(Payload& payload);
// The in-order reader alone, for a table without entries.
Failure open_payload_stream(PayloadContent* content, const PayloadHeader& header);
// The next n bytes wanted, from `offset` in the decoded stream; bytes in front of it that no
// one wants are passed over. False when the stream is damaged.
bool read_content(Payload& payload, uint8_t* chunk, uint64_t offset, size_t n);
// Frees the decoders, the context and the window, where they exist.
void release_content(PayloadContent* content);
bool content_allocated(const PayloadContent& content);
