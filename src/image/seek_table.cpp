#include "image/seek_table.h"

namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool read_seek_table(const uint8_t* stream, uint64_t stream_size, SeekTable* table) {
  if (stream_size < SKIPPABLE_HEADER_SIZE + SEEK_TABLE_FOOTER_SIZE) return false;
  const uint8_t* footer = stream + stream_size - SEEK_TABLE_FOOTER_SIZE;
  if (read_u32(footer + 5) != SEEK_TABLE_FOOTER_MAGIC) return false;
  uint8_t descriptor = footer[4];
  if (descriptor & SEEK_TABLE_RESERVED_BITS) return false;
  uint32_t entry_size =
      descriptor & SEEK_TABLE_CHECKSUM_FLAG ? SEEK_ENTRY_SIZE_WITH_CHECKSUM : SEEK_ENTRY_SIZE;
  uint32_t frame_count = read_u32(footer);
  uint64_t body = static_cast<uint64_t>(frame_count) * entry_size + SEEK_TABLE_FOOTER_SIZE;
  if (body > stream_size - SKIPPABLE_HEADER_SIZE) return false;
  uint64_t frames_size = stream_size - SKIPPABLE_HEADER_SIZE - body;
  const uint8_t* skippable = stream + frames_size;
  if (read_u32(skippable) != SEEK_TABLE_FRAME_MAGIC || read_u32(skippable + 4) != body) {
    return false;
  }
  SeekTable read{skippable + SKIPPABLE_HEADER_SIZE, frame_count, entry_size, frames_size, 0, 0};
  uint64_t offset = 0;
  for (uint32_t i = 0; i < frame_count; ++i) {
    uint32_t compressed = frame_compressed_size(read, i);
    uint32_t content = frame_content_size(read, i);
    // A frame's magic and at least a header byte and a block header.
    if (compressed < 8 || compressed > frames_size - offset) return false;
    if (read_u32(stream + offset) != ZSTD_FRAME_MAGIC) return false;
    if (content > MAX_INDEXED_FRAME_SIZE) return false;
    offset += compressed;
    read.content_size += content;
    if (content > read.largest_frame) read.largest_frame = content;
  }
  if (offset != frames_size) return false;
  *table = read;
  return true;
}

uint32_t frame_compressed_size(const SeekTable& table, uint32_t frame) {
  return read_u32(table.entries + static_cast<uint64_t>(frame) * table.entry_size);
}

uint32_t frame_content_size(const SeekTable& table, uint32_t frame) {
  return read_u32(table.entries + static_cast<uint64_t>(frame) * table.entry_size + 4);
}

void start_frame_selection(FrameSelection* selection, uint32_t* frames, uint32_t* needed) {
  *selection = {frames, needed, 0, 0, 0};
}

bool select_frames(const SeekTable& table, FrameSelection* selection, uint64_t offset,
                   uint64_t length) {
  if (length == 0) return true;
  if (offset > table.content_size || length > table.content_size - offset) return false;
  uint64_t end = offset + length;
  while (selection->next_frame < table.frame_count) {
    uint32_t frame = selection->next_frame;
    uint64_t start = selection->next_start;
    uint64_t frame_end = start + frame_content_size(table, frame);
    if (start >= end) break;
    if (frame_end > offset) {
      bool selected = selection->count > 0 && selection->frames[selection->count - 1] == frame;
      if (!selected) selection->frames[selection->count++] = frame;
      // Ranges come in increasing order, so the last one in a frame ends the most of it.
      selection->needed[selection->count - 1] =
          static_cast<uint32_t>((end < frame_end ? end : frame_end) - start);
      // A later range may still start inside this frame.
      if (frame_end > end) break;
    }
    selection->next_frame = frame + 1;
    selection->next_start = frame_end;
  }
  return true;
}
