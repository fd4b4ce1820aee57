// Fuzz target: the record a launcher reads from a folder beside its own, which anyone can write.
//
// The first input byte chooses how the rest is read: with its lowest bit set the rest is a
// record's body and gets the checksum a launcher would have sealed it with (so that the bounds
// checks behind the checksum are reached); otherwise the rest is taken as it is. Whatever the
// bytes, a record that reads has its id inside it, entries that end exactly at its end, a header
// that the warm start's short reading agrees with, and is written back byte for byte by the
// writer from what was read; every one of its names is found in an index of them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "builds/build_record.h"
#include "builds/name_index.h"
#include "fuzz/fuzz_check.h"
#include "integrity/checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool seal = (data[0] & 1) != 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (seal) {
    uint32_t checksum = nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(checksum >> (8 * i)));
  }
  if (bytes.empty()) return 0;
  RecordHeader header;
  if (!read_record(bytes.data(), bytes.size(), &header)) return 0;

  const uint8_t* start = bytes.data();
  const uint8_t* end = start + bytes.size();
  FUZZ_REQUIRE(header.application_id_units > 0 && header.application_id_units < RECORD_ID_UNITS);
  const uint8_t* id_end = reinterpret_cast<const uint8_t*>(header.application_id) +
                          2 * uint64_t{header.application_id_units};
  FUZZ_REQUIRE(reinterpret_cast<const uint8_t*>(header.application_id) > start);
  FUZZ_REQUIRE(id_end == header.first_entry);
  FUZZ_REQUIRE(header.end <= end && header.first_entry <= header.end);
  FUZZ_REQUIRE(record_header_names(start, bytes.size(), header.application_id,
                                   header.application_id_units, header.build));
  FUZZ_REQUIRE(same_application(header, header.application_id, header.application_id_units));

  std::vector<RecordEntry> entries;
  uint64_t name_units = 0;
  const uint8_t* cursor = header.first_entry;
  for (uint64_t i = 0; i < header.entries; ++i) {
    RecordEntry entry;
    next_record_entry(&cursor, &entry);
    FUZZ_REQUIRE(entry.name_units > 0);
    FUZZ_REQUIRE(entry.name >= header.first_entry && cursor <= header.end);
    entries.push_back(entry);
    name_units += entry.name_units;
  }
  FUZZ_REQUIRE(cursor == header.end);

  uint64_t length = record_size(header.application_id_units, entries.size(), name_units);
  FUZZ_REQUIRE(length == bytes.size());
  std::vector<uint8_t> written(length);
  RecordWriter writer;
  begin_record(&writer, written.data(), header.application_id, header.application_id_units,
               header.build, entries.size());
  for (const RecordEntry& entry : entries) {
    add_record_entry(&writer, entry.name, entry.name_units, entry.size, entry.last_write);
  }
  FUZZ_REQUIRE(end_record(&writer) == length);
  FUZZ_REQUIRE(written == bytes);

  // The index a launcher builds over the names: each is found, as itself or as an earlier name
  // that the file system takes for the same.
  uint32_t count = static_cast<uint32_t>(entries.size());
  uint32_t slot_count = name_index_slots(count);
  std::vector<uint32_t> slots(slot_count);
  std::vector<const uint8_t*> names(count + 1);
  std::vector<uint32_t> units(count + 1);
  NameIndex index;
  start_name_index(&index, slots.data(), slot_count, names.data(), units.data());
  for (const RecordEntry& entry : entries) add_name(&index, entry.name, entry.name_units);
  FUZZ_REQUIRE(index.entries <= count);
  for (const RecordEntry& entry : entries) {
    std::vector<Utf16> native(entry.name_units);
    for (uint32_t i = 0; i < entry.name_units; ++i) {
      native[i] = static_cast<Utf16>(entry.name[2 * i] | entry.name[2 * i + 1] << 8);
    }
    uint32_t at = find_name(index, native.data(), native.size());
    FUZZ_REQUIRE(at < index.entries && index.name_units[at] == entry.name_units);
  }
  return 0;
}
