#include "image/seek_table.h"

#include <zstd.h>

namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

namespace {

bool is_skippable_magic(uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

// The index's structure: what read_seek_table accepts, with the reason when it does not.
IndexTrust read_structure(const uint8_t* stream, uint64_t stream_size, SeekTable* table) {
  IndexTrust trust{IndexVerdict::absent, NO_ENTRY, 0, 0};
  if (stream_size < SKIPPABLE_HEADER_SIZE + SEEK_TABLE_FOOTER_SIZE) return trust;
  const uint8_t* footer = stream + stream_size - SEEK_TABLE_FOOTER_SIZE;
  if (read_u32(footer + 5) != SEEK_TABLE_FOOTER_MAGIC) return trust;
  trust.verdict = IndexVerdict::malformed;
  uint8_t descriptor = footer[4];
  if (descriptor & SEEK_TABLE_RESERVED_BITS) return trust;
  uint32_t entry_size =
      descriptor & SEEK_TABLE_CHECKSUM_FLAG ? SEEK_ENTRY_SIZE_WITH_CHECKSUM : SEEK_ENTRY_SIZE;
  uint32_t frame_count = read_u32(footer);
  uint64_t body = static_cast<uint64_t>(frame_count) * entry_size + SEEK_TABLE_FOOTER_SIZE;
  if (body > stream_size - SKIPPABLE_HEADER_SIZE) return trust;
  uint64_t frames_size = stream_size - SKIPPABLE_HEADER_SIZE - body;
  const uint8_t* skippable = stream + frames_size;
  if (read_u32(skippable) != SEEK_TABLE_FRAME_MAGIC || read_u32(skippable + 4) != body) {
    return trust;
  }
  SeekTable read{skippable + SKIPPABLE_HEADER_SIZE, frame_count, entry_size, frames_size, 0, 0};
  uint64_t offset = 0;
  for (uint32_t i = 0; i < frame_count; ++i) {
    trust.frame = i;
    uint32_t compressed = frame_compressed_size(read, i);
    uint32_t content = frame_content_size(read, i);
    // A frame's magic and at least a header byte and a block header; a skippable frame's
    // magic and size.
    if (compressed < 8 || compressed > frames_size - offset) {
      trust.verdict = IndexVerdict::not_tiling;
      return trust;
    }
    uint32_t magic = read_u32(stream + offset);
    if (magic != ZSTD_FRAME_MAGIC && !(is_skippable_magic(magic) && content == 0)) {
      trust.verdict = IndexVerdict::not_a_frame;
      return trust;
    }
    if (content > MAX_INDEXED_FRAME_SIZE) {
      trust.verdict = IndexVerdict::frame_too_large;
      return trust;
    }
    offset += compressed;
    read.content_size += content;
    if (content > read.largest_frame) read.largest_frame = content;
  }
  if (offset != frames_size) {
    trust.verdict = IndexVerdict::not_tiling;
    trust.frame = NO_ENTRY;
    return trust;
  }
  *table = read;
  return {IndexVerdict::trusted, NO_ENTRY, 0, 0};
}

}  // namespace

bool read_seek_table(const uint8_t* stream, uint64_t stream_size, SeekTable* table) {
  return read_structure(stream, stream_size, table).verdict == IndexVerdict::trusted;
}

IndexTrust trust_seek_table(const uint8_t* stream, uint64_t stream_size, SeekTable* table) {
  SeekTable read{};
  IndexTrust trust = read_structure(stream, stream_size, &read);
  if (trust.verdict != IndexVerdict::trusted) return trust;
  if (read.frame_count > 2 + read.content_size / MIN_PLAUSIBLE_FRAME_AVERAGE) {
    return {IndexVerdict::too_many_frames, NO_ENTRY, read.frame_count, 0};
  }
  // Frames that are not decoded are counted through the index alone, so each entry must be
  // exactly its frame: one that also covers what follows (a skippable or an empty frame)
  // would be handed whole to a decoder that takes one frame.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < read.frame_count; ++i) {
    const uint8_t* frame = stream + offset;
    size_t compressed = frame_compressed_size(read, i);
    size_t extent = ZSTD_findFrameCompressedSize(frame, compressed);
    if (ZSTD_isError(extent) || extent != compressed) {
      return {IndexVerdict::extent_differs, i, compressed, ZSTD_isError(extent) ? 0 : extent};
    }
    uint64_t content = frame_content_size(read, i);
    if (read_u32(frame) == ZSTD_FRAME_MAGIC) {
      unsigned long long stated = ZSTD_getFrameContentSize(frame, compressed);
      if (stated != content) {
        bool known = stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR;
        return {IndexVerdict::content_differs, i, content, known ? stated : 0};
      }
    }
    offset += compressed;
  }
  *table = read;
  return trust;
}

const char* index_verdict_text(IndexVerdict verdict) {
  switch (verdict) {
    case IndexVerdict::trusted:
      return "the index describes the stream";
    case IndexVerdict::absent:
      return "the stream has no index";
    case IndexVerdict::malformed:
      return "the index's own frame or footer is malformed";
    case IndexVerdict::not_tiling:
      return "the index's compressed sizes do not add up to the stream in front of it";
    case IndexVerdict::not_a_frame:
      return "an index entry does not start with a frame";
    case IndexVerdict::frame_too_large:
      return "an index entry's frame is too large to decode on its own";
    case IndexVerdict::too_many_frames:
      return "the index lists implausibly many frames for its content";
    case IndexVerdict::extent_differs:
      return "an index entry's compressed size is not its frame's own";
    case IndexVerdict::content_differs:
      return "a frame's header does not state its index entry's content size";
  }
  return "the index is not used";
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
