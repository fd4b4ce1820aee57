#include "image/image_writer.h"

#include "image/image_format.h"
#include "image/seek_table.h"

void append_u32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void append_u64(std::vector<uint8_t>* out, uint64_t value) {
  append_u32(out, static_cast<uint32_t>(value));
  append_u32(out, static_cast<uint32_t>(value >> 32));
}

namespace {
void append_string(std::vector<uint8_t>* out, const std::u16string& text) {
  for (char16_t unit : text) {
    out->push_back(static_cast<uint8_t>(unit));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}
}  // namespace

void append_table_entry(std::vector<uint8_t>* table, const TableEntry& entry) {
  append_u32(table, entry.flags);
  append_u32(table, entry.checksum);
  append_u64(table, entry.size);
  append_string(table, entry.name);
  if (entry.flags & ENTRY_FLAG_AUX_STRING) append_string(table, entry.aux_string);
}

std::vector<uint8_t> serialize_table(const std::vector<TableEntry>& entries) {
  std::vector<uint8_t> table;
  for (const TableEntry& entry : entries) append_table_entry(&table, entry);
  return table;
}

std::vector<uint8_t> image_header(uint64_t table_size, uint64_t stream_size) {
  std::vector<uint8_t> header;
  append_u64(&header, table_size);
  append_u64(&header, stream_size);
  return header;
}

std::vector<uint8_t> image_trailer(uint64_t length) {
  std::vector<uint8_t> trailer;
  while ((length + trailer.size()) % 8 != 0) trailer.push_back(0);
  append_u64(&trailer, length + trailer.size());
  return trailer;
}

std::vector<uint8_t> assemble_image(const std::vector<uint8_t>& table,
                                    const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> image = image_header(table.size(), stream.size());
  image.reserve(PAYLOAD_HEADER_SIZE + table.size() + stream.size() + 16);
  image.insert(image.end(), table.begin(), table.end());
  image.insert(image.end(), stream.begin(), stream.end());
  std::vector<uint8_t> trailer = image_trailer(image.size());
  image.insert(image.end(), trailer.begin(), trailer.end());
  return image;
}

std::vector<uint64_t> plan_frames(const std::vector<uint64_t>& file_sizes, uint64_t frame_size) {
  std::vector<uint64_t> frames;
  uint64_t current = 0;
  for (uint64_t size : file_sizes) {
    if (current > 0 && size > frame_size - current) {
      frames.push_back(current);
      current = 0;
    }
    while (size > frame_size - current) {
      size -= frame_size - current;
      frames.push_back(frame_size);
      current = 0;
    }
    current += size;
  }
  if (current > 0 || frames.empty()) frames.push_back(current);
  return frames;
}

std::vector<uint8_t> seek_table_frame(const std::vector<IndexedFrame>& frames) {
  std::vector<uint8_t> bytes;
  append_u32(&bytes, SEEK_TABLE_FRAME_MAGIC);
  append_u32(&bytes,
             static_cast<uint32_t>(frames.size() * SEEK_ENTRY_SIZE + SEEK_TABLE_FOOTER_SIZE));
  for (const IndexedFrame& frame : frames) {
    append_u32(&bytes, frame.compressed);
    append_u32(&bytes, frame.content);
  }
  append_u32(&bytes, static_cast<uint32_t>(frames.size()));
  bytes.push_back(0);
  append_u32(&bytes, SEEK_TABLE_FOOTER_MAGIC);
  return bytes;
}
