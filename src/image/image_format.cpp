#include "image/image_format.h"

#include <cstring>

namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t read_u64(const uint8_t* p) {
  return static_cast<uint64_t>(read_u32(p)) | static_cast<uint64_t>(read_u32(p + 4)) << 32;
}

// Scans a terminated UTF-16LE string of 1..MAX_NAME_UNITS units lying within `available`
// bytes; yields its unit count, or false when it is empty, unterminated or too long.
bool scan_string(const uint8_t* start, uint64_t available, uint32_t* units) {
  for (uint64_t i = 0; i <= MAX_NAME_UNITS; ++i) {
    if (available / 2 < i + 1) return false;
    if (start[2 * i] == 0 && start[2 * i + 1] == 0) {
      if (i == 0) return false;
      *units = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_payload_header(const uint8_t* image, uint64_t total_size, PayloadHeader* header) {
  if (total_size < PAYLOAD_HEADER_SIZE) return false;
  uint64_t table_size = read_u64(image);
  uint64_t stream_size = read_u64(image + 8);
  if (table_size > total_size - PAYLOAD_HEADER_SIZE) return false;
  if (table_size > MAX_TABLE_SIZE) return false;
  if (stream_size > total_size - PAYLOAD_HEADER_SIZE - table_size) return false;
  header->table_size = table_size;
  header->stream_size = stream_size;
  header->table_start = image + PAYLOAD_HEADER_SIZE;
  header->table_end = header->table_start + table_size;
  header->stream_start = header->table_end;
  return true;
}

bool next_file_entry(const uint8_t** cursor, const uint8_t* table_end, FileEntry* entry) {
  const uint8_t* start = *cursor;
  uint64_t remaining = static_cast<uint64_t>(table_end - start);
  if (remaining < FILE_ENTRY_FIXED_SIZE) return false;
  FileEntry read{};
  read.flags = read_u32(start);
  if (read.flags > ENTRY_FLAGS_KNOWN) return false;
  read.checksum = read_u32(start + 4);
  read.size = read_u64(start + 8);

  uint64_t offset = FILE_ENTRY_FIXED_SIZE;
  read.name = start + offset;
  if (!scan_string(read.name, remaining - offset, &read.name_units)) return false;
  offset += 2 * (static_cast<uint64_t>(read.name_units) + 1);

  if (read.flags & ENTRY_FLAG_AUX_STRING) {
    read.aux_string = start + offset;
    if (!scan_string(read.aux_string, remaining - offset, &read.aux_units)) return false;
    offset += 2 * (static_cast<uint64_t>(read.aux_units) + 1);
  }
  *entry = read;
  *cursor = start + offset;
  return true;
}
