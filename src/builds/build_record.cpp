#include "builds/build_record.h"

#include "integrity/checksum.h"

namespace {

constexpr uint8_t RECORD_MAGIC[8] = {'o', 'f', 'r', 'e', 'c', 'o', 'r', 'd'};
constexpr uint32_t RECORD_VERSION = 1;
// Magic, version, id length, build, entries; the id follows.
constexpr uint64_t RECORD_FIXED = 8 + 4 + 4 + 8 + 8;
// Size, last write, name length; the name follows.
constexpr uint64_t ENTRY_FIXED = 8 + 8 + 4;
constexpr uint64_t CHECKSUM_BYTES = 4;

uint32_t load_u32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint64_t load_u64(const uint8_t* at) {
  return static_cast<uint64_t>(load_u32(at)) | static_cast<uint64_t>(load_u32(at + 4)) << 32;
}

void store_u32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void store_u64(uint8_t* at, uint64_t value) {
  store_u32(at, static_cast<uint32_t>(value));
  store_u32(at + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace

bool read_record(const uint8_t* bytes, uint64_t size, RecordHeader* header) {
  if (size < RECORD_FIXED + CHECKSUM_BYTES || size > RECORD_MAX_BYTES) return false;
  for (size_t i = 0; i < sizeof RECORD_MAGIC; ++i) {
    if (bytes[i] != RECORD_MAGIC[i]) return false;
  }
  if (load_u32(bytes + 8) != RECORD_VERSION) return false;
  uint64_t body = size - CHECKSUM_BYTES;
  if (nonzero_checksum(buffer_checksum(bytes, body)) != load_u32(bytes + body)) return false;
  uint32_t id_units = load_u32(bytes + 12);
  if (id_units == 0 || id_units >= RECORD_ID_UNITS) return false;
  uint64_t entries_at = RECORD_FIXED + 2 * uint64_t{id_units};
  if (entries_at > body) return false;
  uint64_t entries = load_u64(bytes + 24);
  // Every entry takes at least its fixed part and one unit of name.
  if (entries > (body - entries_at) / (ENTRY_FIXED + 2)) return false;
  uint64_t at = entries_at;
  for (uint64_t i = 0; i < entries; ++i) {
    if (body - at < ENTRY_FIXED) return false;
    uint32_t units = load_u32(bytes + at + 16);
    if (units == 0 || (body - at - ENTRY_FIXED) / 2 < units) return false;
    at += ENTRY_FIXED + 2 * uint64_t{units};
  }
  if (at != body) return false;
  // The id is handed out as native units, so it must be aligned as they are.
  if (reinterpret_cast<uintptr_t>(bytes + RECORD_FIXED) % alignof(Utf16) != 0) return false;
  header->application_id = reinterpret_cast<const Utf16*>(bytes + RECORD_FIXED);
  header->application_id_units = id_units;
  header->build = load_u64(bytes + 16);
  header->entries = entries;
  header->first_entry = bytes + entries_at;
  header->end = bytes + body;
  return true;
}

void next_record_entry(const uint8_t** cursor, RecordEntry* entry) {
  const uint8_t* at = *cursor;
  entry->size = load_u64(at);
  entry->last_write = load_u64(at + 8);
  entry->name_units = load_u32(at + 16);
  entry->name = at + ENTRY_FIXED;
  *cursor = at + ENTRY_FIXED + 2 * uint64_t{entry->name_units};
}

uint64_t record_size(uint32_t application_id_units, uint64_t entries, uint64_t name_units) {
  return RECORD_FIXED + 2 * uint64_t{application_id_units} + ENTRY_FIXED * entries +
         2 * name_units + CHECKSUM_BYTES;
}

void begin_record(RecordWriter* writer, uint8_t* buffer, const Utf16* application_id,
                  uint32_t application_id_units, uint64_t build, uint64_t entries) {
  for (size_t i = 0; i < sizeof RECORD_MAGIC; ++i) buffer[i] = RECORD_MAGIC[i];
  store_u32(buffer + 8, RECORD_VERSION);
  store_u32(buffer + 12, application_id_units);
  store_u64(buffer + 16, build);
  store_u64(buffer + 24, entries);
  uint8_t* at = buffer + RECORD_FIXED;
  for (uint32_t i = 0; i < application_id_units; ++i) {
    at[0] = static_cast<uint8_t>(application_id[i]);
    at[1] = static_cast<uint8_t>(application_id[i] >> 8);
    at += 2;
  }
  writer->start = buffer;
  writer->at = at;
}

void add_record_entry(RecordWriter* writer, const uint8_t* name, uint32_t name_units, uint64_t size,
                      uint64_t last_write) {
  store_u64(writer->at, size);
  store_u64(writer->at + 8, last_write);
  store_u32(writer->at + 16, name_units);
  uint8_t* at = writer->at + ENTRY_FIXED;
  for (uint64_t i = 0; i < 2 * uint64_t{name_units}; ++i) at[i] = name[i];
  writer->at = at + 2 * uint64_t{name_units};
}

uint64_t end_record(RecordWriter* writer) {
  uint64_t body = static_cast<uint64_t>(writer->at - writer->start);
  store_u32(writer->at, nonzero_checksum(buffer_checksum(writer->start, body)));
  writer->at += CHECKSUM_BYTES;
  return body + CHECKSUM_BYTES;
}

bool record_header_names(const uint8_t* head, uint64_t size, const Utf16* application_id,
                         uint32_t application_id_units, uint64_t build) {
  uint64_t needed = RECORD_FIXED + 2 * uint64_t{application_id_units};
  if (size < needed) return false;
  for (size_t i = 0; i < sizeof RECORD_MAGIC; ++i) {
    if (head[i] != RECORD_MAGIC[i]) return false;
  }
  if (load_u32(head + 8) != RECORD_VERSION || load_u32(head + 12) != application_id_units ||
      load_u64(head + 16) != build) {
    return false;
  }
  for (uint32_t i = 0; i < application_id_units; ++i) {
    const uint8_t* unit = head + RECORD_FIXED + 2 * uint64_t{i};
    if (static_cast<Utf16>(unit[0] | unit[1] << 8) != application_id[i]) return false;
  }
  return true;
}

bool same_application(const RecordHeader& header, const Utf16* application_id,
                      uint32_t application_id_units) {
  if (header.application_id_units != application_id_units) return false;
  for (uint32_t i = 0; i < application_id_units; ++i) {
    if (header.application_id[i] != application_id[i]) return false;
  }
  return true;
}
