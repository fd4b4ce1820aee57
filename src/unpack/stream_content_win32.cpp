// The content of the files to write, in table order: from the frames of an indexed stream
// decoded ahead on threads (frame_decoders.h), or, where the index is missing, does not
// describe the stream or does not cover every file to write, from the stream read front to back.
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "diag/failure.h"
#include "diag/trace.h"
#include "image/seek_table.h"
#include "image/table_walk.h"
#include "unpack/extraction_plan.h"
#include "unpack/file_writer.h"
#include "unpack/frame_decoders.h"
#include "unpack/payload.h"
#include "unpack/stream_content.h"

namespace {

void free_frame_selection(PayloadContent& c) {
  std::free(c.selected_frames);
  c.selected_frames = nullptr;
  std::free(c.selected_needed);
  c.selected_needed = nullptr;
}

bool select_needed_frames(Payload& payload) {
  PayloadContent& c = payload.content;
  c.selected_frames =
      static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * c.seek_table.frame_count));
  c.selected_needed =
      static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * c.seek_table.frame_count));
  if (c.selected_frames == nullptr || c.selected_needed == nullptr) return false;
  const ExtractionPlan& plan = payload.plan;
  FrameSelection selection;
  start_frame_selection(&selection, c.selected_frames, c.selected_needed);
  TableWalk walk = begin_table_walk(payload.header);
  TableEntryAt at;
  while (walk.entries < plan.entries && next_table_entry(&walk, &at)) {
    if (decision_needs_stream(plan.decisions[at.index]) &&
        !select_frames(c.seek_table, &selection, at.content_offset, at.entry.size)) {
      return false;
    }
  }
  c.selected_count = selection.count;
  return true;
}

// False when the stream does not hold what the table and the index say.
bool next_selected_frame(Payload& payload) {
  PayloadContent& c = payload.content;
  FrameCursor& at = c.frame_cursor;
  if (at.k == c.selected_count) {
    at.k = 0;
  } else {
    release_decoded_frame(c.decoders, at.k);
    ++at.k;
  }
  if (at.k >= c.selected_count) return false;
  uint32_t frame = c.selected_frames[at.k];
  while (at.scan_frame < frame) at.scan_start += frame_content_size(c.seek_table, at.scan_frame++);
  at.start = at.scan_start;
  // Only the needed part is decoded; the reads never go past it.
  at.end = at.start + c.selected_needed[at.k];
  at.data = decoded_frame(c.decoders, at.k);
  return at.data != nullptr;
}

// Every byte asked for lies in a selected frame, and they are asked for in order.
bool read_from_frames(Payload& payload, uint8_t* chunk, uint64_t offset, size_t n) {
  PayloadContent& c = payload.content;
  FrameCursor& at = c.frame_cursor;
  while (n > 0) {
    while (at.data == nullptr || offset >= at.end) {
      if (!next_selected_frame(payload)) return false;
    }
    if (offset < at.start) return false;
    uint64_t available = at.end - offset;
    size_t take = n < available ? n : static_cast<size_t>(available);
    std::memcpy(chunk, at.data + (offset - at.start), take);
    chunk += take;
    offset += take;
    n -= take;
  }
  return true;
}

// Fills the first n bytes of `chunk` with the next n bytes of decompressed output, or passes
// over them when `chunk` is null.
// The decoder keeps the last input byte of a frame until all of that frame's output is out,
// so input used up while the last refill did not come back full means the table asks for
// more bytes than the stream holds.
bool payload_stream_read(Payload& payload, uint8_t* chunk, uint64_t n) {
  PayloadContent& c = payload.content;
  PayloadStream& stream = c.payload_stream;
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
    if (stream.input.pos >= stream.input.size && !window_came_back_full) return false;
    ZSTD_outBuffer output = {stream.window, DECODE_WINDOW_SIZE, 0};
    ZSTD_inBuffer input = {stream.input.src, stream.input.size, stream.input.pos};
    size_t result = ZSTD_decompressStream(stream.context, &output, &input);
    stream.input.pos = input.pos;
    window_came_back_full = output.pos == DECODE_WINDOW_SIZE;
    if (ZSTD_isError(result)) return false;
    stream.fill_level = output.pos;
    stream.read_position = 0;
  }
  return true;
}

// Content of kept files in front of `offset` is decoded and dropped.
bool read_in_order(Payload& payload, uint8_t* chunk, uint64_t offset, size_t n) {
  PayloadContent& c = payload.content;
  if (offset > c.stream_position &&
      !payload_stream_read(payload, nullptr, offset - c.stream_position)) {
    return false;
  }
  if (!payload_stream_read(payload, chunk, n)) return false;
  c.stream_position = offset + n;
  return true;
}

// The stream's index is used only where it passes the trust test and covers every file to
// write; otherwise the stream is read in order, which reports a damaged stream as it is.
bool open_indexed_frames(Payload& payload) {
  PayloadContent& c = payload.content;
  const PayloadHeader& header = payload.header;
  IndexTrust trust = trust_seek_table(header.stream_start, header.stream_size, &c.seek_table);
  if (trust.verdict != IndexVerdict::trusted) {
    if (trust.verdict != IndexVerdict::absent) {
      trace_index_not_used(index_verdict_text(trust.verdict), trust.frame);
    }
    return false;
  }
  if (!select_needed_frames(payload) ||
      !start_frame_decoders(&c.decoders, header.stream_start, c.seek_table, c.selected_frames,
                            c.selected_needed, c.selected_count)) {
    free_frame_selection(c);
    return false;
  }
  c.frame_cursor = {c.selected_count, nullptr, 0, 0, 0, 0};
  return true;
}

}  // namespace

Failure open_payload_stream(PayloadContent* content, const PayloadHeader& header) {
  PayloadContent& c = *content;
  c.payload_stream.window = static_cast<uint8_t*>(std::malloc(DECODE_WINDOW_SIZE));
  if (c.payload_stream.window == nullptr) return failure_of(FailureKind::out_of_memory);
  c.payload_stream.context = ZSTD_createDCtx();
  if (c.payload_stream.context == nullptr) return failure_of(FailureKind::out_of_memory);
  c.payload_stream.input = {header.stream_start, header.stream_size, 0};
  c.payload_stream.fill_level = 0;
  c.payload_stream.read_position = 0;
  c.stream_position = 0;
  return NO_FAILURE;
}

bool read_content(Payload& payload, uint8_t* chunk, uint64_t offset, size_t n) {
  PayloadContent& c = payload.content;
  if (c.frames_in_use) return read_from_frames(payload, chunk, offset, n);
  return read_in_order(payload, chunk, offset, n);
}

Failure open_content(Payload& payload) {
  PayloadContent& c = payload.content;
  bool content_needed = payload.plan.content_needed;
  c.frames_in_use = content_needed && open_indexed_frames(payload);
  if (c.frames_in_use) {
    trace_decoding(c.selected_count, c.seek_table.frame_count, frame_decoder_threads(c.decoders));
    return NO_FAILURE;
  }
  trace_decoding(content_needed ? 1 : 0, 0, 0);
  return open_payload_stream(&c, payload.header);
}

void release_content(PayloadContent* content) {
  PayloadContent& c = *content;
  if (frame_decoders_allocated(c.decoders)) stop_frame_decoders(&c.decoders);
  c.frames_in_use = false;
  free_frame_selection(c);
  if (c.payload_stream.context != nullptr) {
    ZSTD_freeDCtx(c.payload_stream.context);
    c.payload_stream.context = nullptr;
  }
  if (c.payload_stream.window != nullptr) {
    std::free(c.payload_stream.window);
    c.payload_stream.window = nullptr;
  }
}

bool content_allocated(const PayloadContent& c) {
  return c.payload_stream.context != nullptr || c.payload_stream.window != nullptr ||
         frame_decoders_allocated(c.decoders);
}
