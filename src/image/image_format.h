// The attached payload image: a 16-byte header, the file table and one Zstandard stream.
// All integers little-endian, nothing aligned. Reading never allocates or copies; every read
// is bounds-checked on unsigned 64-bit counts before any pointer moves.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t PAYLOAD_HEADER_SIZE = 16;
constexpr uint64_t MAX_TABLE_SIZE = 0x10000000;  // 256 MiB
constexpr uint32_t MAX_NAME_UNITS = 4095;
constexpr uint64_t FILE_ENTRY_FIXED_SIZE = 16;

constexpr uint32_t ENTRY_FLAG_AUX_STRING = 2;
constexpr uint32_t ENTRY_FLAG_LAST = 4;
constexpr uint32_t ENTRY_FLAGS_KNOWN = 7;

struct PayloadHeader {
  uint64_t table_size;
  uint64_t stream_size;
  const uint8_t* table_start;
  const uint8_t* table_end;  // also the stream start
  const uint8_t* stream_start;
};

// Names point into the image: `name_units` little-endian UTF-16 units at `name`.
struct FileEntry {
  uint32_t flags;
  uint32_t checksum;
  uint64_t size;
  const uint8_t* name;
  uint32_t name_units;
  const uint8_t* aux_string;  // null when the entry has none
  uint32_t aux_units;
};

// The header checks of the image; false when any fails.
bool read_payload_header(const uint8_t* image, uint64_t total_size, PayloadHeader* header);

// Reads the entry at *cursor. On success *cursor moves past the entry; false means malformed
// and leaves *cursor as it was.
bool next_file_entry(const uint8_t** cursor, const uint8_t* table_end, FileEntry* entry);

inline bool entry_is_last(const FileEntry& entry) { return (entry.flags & ENTRY_FLAG_LAST) != 0; }

// The end rule: after the last entry the cursor must sit exactly at the table end.
inline bool table_ends_after_last(const uint8_t* cursor, const uint8_t* table_end) {
  return cursor == table_end;
}
