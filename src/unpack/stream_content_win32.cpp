// The content of the files to write, in table order: from the frames of an indexed stream
// decoded ahead on threads (frame_decoders.h), or, where the index is missing, does not
// describe the stream or does not cover every file to write, from the stream read front to back.
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "diag/trace.h"
#include "image/seek_table.h"
#include "image/table_walk.h"
#include "unpack/extraction_plan.h"
#include "unpack/file_writer.h"
#include "unpack/frame_decoders.h"
#include "unpack/payload.h"
#include "unpack/stream_content.h"

namespace {

constexpr size_t DECODE_WINDOW_SIZE = 0x20000;

// The decompression state: one context reads the stream front to back into the window, and
// the window is handed on, a chunk at a time, to the ring.
struct PayloadStream {
  ZSTD_DCtx* context;
  ZSTD_inBuffer input;
  uint8_t* window;
  uint64_t fill_level;
  uint64_t read_position;
};

PayloadStream payload_stream;

// The indexed path: the frames that hold content to write, and the one being read.
bool frames_in_use = false;
SeekTable seek_table;
uint32_t* selected_frames = nullptr;
uint32_t* selected_needed = nullptr;
uint32_t selected_count = 0;
struct FrameCursor {
  uint32_t k;           // the selected frame being read; selected_count before the first
  const uint8_t* data;  // its content
  uint64_t start;       // where its content starts in the decoded stream
  uint64_t end;         // where its needed part ends
  uint32_t scan_frame;  // the next frame of the index whose start is not yet counted
  uint64_t scan_start;
};
FrameCursor frame_cursor;

void free_frame_selection() {
  std::free(selected_frames);
  selected_frames = nullptr;
  std::free(selected_needed);
  selected_needed = nullptr;
}

bool select_needed_frames(const Payload& payload) {
  selected_frames = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * seek_table.frame_count));
  selected_needed = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * seek_table.frame_count));
  if (selected_frames == nullptr || selected_needed == nullptr) return false;
  const ExtractionPlan& plan = payload.plan;
  FrameSelection selection;
  start_frame_selection(&selection, selected_frames, selected_needed);
  TableWalk walk = begin_table_walk(payload.header);
  TableEntryAt at;
  while (walk.entries < plan.entries && next_table_entry(&walk, &at)) {
    if (decision_needs_stream(plan.decisions[at.index]) &&
        !select_frames(seek_table, &selection, at.content_offset, at.entry.size)) {
      return false;
    }
  }
  selected_count = selection.count;
  return true;
}

void next_selected_frame() {
  FrameCursor& at = frame_cursor;
  if (at.k == selected_count) {
    at.k = 0;
  } else {
    release_decoded_frame(at.k);
    ++at.k;
  }
  if (at.k >= selected_count) fail_decode();
  uint32_t frame = selected_frames[at.k];
  while (at.scan_frame < frame) at.scan_start += frame_content_size(seek_table, at.scan_frame++);
  at.start = at.scan_start;
  // Only the needed part is decoded; the reads never go past it.
  at.end = at.start + selected_needed[at.k];
  at.data = decoded_frame(at.k);
  if (at.data == nullptr) fail_decode();
}

// Every byte asked for lies in a selected frame, and they are asked for in order.
void read_from_frames(uint8_t* chunk, uint64_t offset, size_t n) {
  FrameCursor& at = frame_cursor;
  while (n > 0) {
    while (at.data == nullptr || offset >= at.end) next_selected_frame();
    if (offset < at.start) fail_decode();
    uint64_t available = at.end - offset;
    size_t take = n < available ? n : static_cast<size_t>(available);
    std::memcpy(chunk, at.data + (offset - at.start), take);
    chunk += take;
    offset += take;
    n -= take;
  }
}

// The in-order path: one context reads the stream front to back into the window.
uint64_t stream_position = 0;

// Fills the first n bytes of `chunk` with the next n bytes of decompressed output, or passes
// over them when `chunk` is null.
// The decoder keeps the last input byte of a frame until all of that frame's output is out,
// so input used up while the last refill did not come back full means the table asks for
// more bytes than the stream holds.
void payload_stream_read(uint8_t* chunk, uint64_t n) {
  PayloadStream& stream = payload_stream;
  bool window_came_back_full = false;
  uint64_t delivered = 0;
  while (delivered < n) {
    if (stream.fill_level > stream.read_position) {
      uint64_t available = stream.fill_level - stream.read_position;
      uint64_t take = n - delivered < available ? n - delivered : available;
      if (chunk != nullptr) {
        std::memcpy(chunk + delivered, stream.window + stream.read_position, take);
      }
      stream.read_position += take;
      delivered += take;
      continue;
    }
    if (stream.input.pos >= stream.input.size && !window_came_back_full) fail_decode();
    ZSTD_outBuffer output = {stream.window, DECODE_WINDOW_SIZE, 0};
    size_t result = ZSTD_decompressStream(stream.context, &output, &stream.input);
    window_came_back_full = output.pos == DECODE_WINDOW_SIZE;
    if (ZSTD_isError(result)) fail_decode();
    stream.fill_level = output.pos;
    stream.read_position = 0;
  }
}

// Content of kept files in front of `offset` is decoded and dropped.
void read_in_order(uint8_t* chunk, uint64_t offset, size_t n) {
  if (offset > stream_position) payload_stream_read(nullptr, offset - stream_position);
  payload_stream_read(chunk, n);
  stream_position = offset + n;
}

// The stream's index is used only where it passes the trust test and covers every file to
// write; otherwise the stream is read in order, which reports a damaged stream as it is.
bool open_indexed_frames(const Payload& payload) {
  const PayloadHeader& header = payload.header;
  IndexTrust trust = trust_seek_table(header.stream_start, header.stream_size, &seek_table);
  if (trust.verdict != IndexVerdict::trusted) {
    if (trust.verdict != IndexVerdict::absent) {
      trace_index_not_used(index_verdict_text(trust.verdict), trust.frame);
    }
    return false;
  }
  if (!select_needed_frames(payload) ||
      !start_frame_decoders(header.stream_start, seek_table, selected_frames, selected_needed,
                            selected_count)) {
    free_frame_selection();
    return false;
  }
  frame_cursor = {selected_count, nullptr, 0, 0, 0, 0};
  return true;
}

}  // namespace

void open_payload_stream(const PayloadHeader& header) {
  payload_stream.window = static_cast<uint8_t*>(std::malloc(DECODE_WINDOW_SIZE));
  if (payload_stream.window == nullptr) fatal_out_of_memory();
  payload_stream.context = ZSTD_createDCtx();
  if (payload_stream.context == nullptr) fatal_out_of_memory();
  payload_stream.input = {header.stream_start, header.stream_size, 0};
  payload_stream.fill_level = 0;
  payload_stream.read_position = 0;
  stream_position = 0;
}

void read_content(uint8_t* chunk, uint64_t offset, size_t n) {
  if (frames_in_use) {
    read_from_frames(chunk, offset, n);
  } else {
    read_in_order(chunk, offset, n);
  }
}

void open_content(const Payload& payload) {
  bool content_needed = payload.plan.content_needed;
  frames_in_use = content_needed && open_indexed_frames(payload);
  if (frames_in_use) {
    trace_decoding(selected_count, seek_table.frame_count, frame_decoder_threads());
  } else {
    trace_decoding(content_needed ? 1 : 0, 0, 0);
    open_payload_stream(payload.header);
  }
}

void release_content() {
  if (frame_decoders_allocated()) stop_frame_decoders();
  frames_in_use = false;
  free_frame_selection();
  if (payload_stream.context != nullptr) {
    ZSTD_freeDCtx(payload_stream.context);
    payload_stream.context = nullptr;
  }
  if (payload_stream.window != nullptr) {
    std::free(payload_stream.window);
    payload_stream.window = nullptr;
  }
}

bool content_allocated() {
  return payload_stream.context != nullptr || payload_stream.window != nullptr ||
         frame_decoders_allocated();
}
