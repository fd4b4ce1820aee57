// Writing payload images: the file table, and the image around a compressed stream. Shared by
// the packing tool and the tests, which also use it to build deliberately malformed images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TableEntry {
  uint32_t flags = 0;
  uint32_t checksum = 0;
  uint64_t size = 0;
  std::u16string name;
  std::u16string aux_string;  // written only when flags hold ENTRY_FLAG_AUX_STRING
};

// Appends one entry's bytes to `table`.
void append_table_entry(std::vector<uint8_t>* table, const TableEntry& entry);
// The table of `entries` in order; the caller sets ENTRY_FLAG_LAST where it wants it.
std::vector<uint8_t> serialize_table(const std::vector<TableEntry>& entries);

// Header, table and stream, then zero bytes up to a multiple of 8 and an 8-byte little-endian
// value holding its own offset.
std::vector<uint8_t> assemble_image(const std::vector<uint8_t>& table,
                                    const std::vector<uint8_t>& stream);
// The same in three parts, for an image written piece by piece: what comes before the table,
// and what follows the stream when header, table and stream took `length` bytes.
std::vector<uint8_t> image_header(uint64_t table_size, uint64_t stream_size);
std::vector<uint8_t> image_trailer(uint64_t length);

// The content sizes of the frames for files of `file_sizes`, in table order, and a target frame
// size: files go whole into the current frame while they fit; one that does not starts the
// next frame, and one larger than a frame is cut at frame boundaries. At least one frame.
std::vector<uint64_t> plan_frames(const std::vector<uint64_t>& file_sizes, uint64_t frame_size);

// The stream's index as a skippable frame, one record per frame, no checksums.
struct IndexedFrame {
  uint32_t compressed;
  uint32_t content;
};
std::vector<uint8_t> seek_table_frame(const std::vector<IndexedFrame>& frames);

void append_u32(std::vector<uint8_t>* out, uint32_t value);
void append_u64(std::vector<uint8_t>* out, uint64_t value);
