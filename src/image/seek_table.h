// The stream's index: a stream made of independent frames ends in a skippable frame that
// lists each frame's compressed and decompressed size, in the published seekable layout, so
// that other tools can seek in it too. A sequential reader passes over it. Reading it never
// allocates; every size is checked before the index is trusted.
#pragma once

#include <cstdint>

constexpr uint32_t ZSTD_FRAME_MAGIC = 0xFD2FB528;
constexpr uint32_t SEEK_TABLE_FRAME_MAGIC = 0x184D2A5E;
constexpr uint32_t SEEK_TABLE_FOOTER_MAGIC = 0x8F92EAB1;
constexpr uint64_t SKIPPABLE_HEADER_SIZE = 8;
constexpr uint64_t SEEK_TABLE_FOOTER_SIZE = 9;
// Compressed and decompressed size; 4 more bytes when the table carries checksums.
constexpr uint32_t SEEK_ENTRY_SIZE = 8;
constexpr uint32_t SEEK_ENTRY_SIZE_WITH_CHECKSUM = 12;
constexpr uint8_t SEEK_TABLE_CHECKSUM_FLAG = 0x80;
// Bits of the descriptor byte that must be 0.
constexpr uint8_t SEEK_TABLE_RESERVED_BITS = 0x7C;
// A frame decodes into a buffer of its own, so frames larger than this are read in order.
constexpr uint32_t MAX_INDEXED_FRAME_SIZE = 0x2000000;  // 32 MiB

struct SeekTable {
  const uint8_t* entries;  // frame_count records of entry_size bytes
  uint32_t frame_count;
  uint32_t entry_size;
  uint64_t frames_size;    // the compressed frames: the stream in front of the index
  uint64_t content_size;   // what the frames decode to, in all
  uint32_t largest_frame;  // the largest decompressed size
};

// Reads the index at the end of the stream. False when there is none, or when it does not
// describe the frames in front of it: sizes that do not tile the stream exactly, an entry that
// does not start with a frame's magic (or a skippable frame's, for an entry of no content), a
// frame too large to decode on its own.
bool read_seek_table(const uint8_t* stream, uint64_t stream_size, SeekTable* table);

// Why an index is not used; the stream is then read in order, which decodes any sound stream.
enum class IndexVerdict {
  trusted,
  absent,           // no index at the end of the stream
  malformed,        // its own skippable frame or footer is not an index's
  not_tiling,       // the entries' compressed sizes do not add up to the stream in front of it
  not_a_frame,      // an entry does not start with a frame (or a skippable one of no content)
  frame_too_large,  // a frame decodes to more than one frame's buffer may take
  too_many_frames,  // more frames than any sound packing makes of this much content
  extent_differs,   // an entry's compressed size is not its frame's own: it also covers what
                    // follows the frame (a skippable or an empty frame), or less than the frame
  content_differs,  // a frame's header gives no content size or another one than its entry
};
constexpr uint32_t NO_ENTRY = 0xFFFFFFFF;
struct IndexTrust {
  IndexVerdict verdict;
  uint32_t frame;        // the entry at fault, or NO_ENTRY
  uint64_t entry_size;   // its compressed size (extent_differs) or content size (content_differs)
  uint64_t frame_value;  // the frame's own extent or content size (0 where it has none)
};
// A frame's decoded content is at least this much on average in any index the packing tool
// writes (its smallest frame size is 64 KiB; a frame cut short by a file that does not fit is
// followed by a full one); an index of many more, smaller frames costs more to use than to read
// the stream in order.
constexpr uint64_t MIN_PLAUSIBLE_FRAME_AVERAGE = 0x8000;  // 32 KiB
// The one trust test of an index, for the launcher and the tool alike: it reads (above), it
// lists no more than two frames plus one per MIN_PLAUSIBLE_FRAME_AVERAGE of content, and each
// entry is exactly one whole frame whose header states the entry's content size. Fills
// `table` only when it is trusted. Reads every frame's block headers, never decodes.
IndexTrust trust_seek_table(const uint8_t* stream, uint64_t stream_size, SeekTable* table);
// The reason in a few words, for the trace and the tool's findings.
const char* index_verdict_text(IndexVerdict verdict);

uint32_t frame_compressed_size(const SeekTable& table, uint32_t frame);
uint32_t frame_content_size(const SeekTable& table, uint32_t frame);

// Which frames hold given byte ranges of the decoded content. Ranges are added in increasing
// order; each frame is selected once, in increasing order, with how much of it must be decoded:
// a frame decodes from its start, and nothing after the last wanted byte is needed.
struct FrameSelection {
  uint32_t* frames;  // room for frame_count indices
  uint32_t* needed;  // per selected frame: its first bytes up to the end of the last range in it
  uint32_t count;
  uint32_t next_frame;  // the first frame that may still hold a later range
  uint64_t next_start;  // where next_frame's content starts
};

void start_frame_selection(FrameSelection* selection, uint32_t* frames, uint32_t* needed);
// Adds the frames that hold [offset, offset + length); false when the range lies beyond the
// content (the table asks for more than the frames hold). An empty range selects nothing.
bool select_frames(const SeekTable& table, FrameSelection* selection, uint64_t offset,
                   uint64_t length);
