// Fuzz target: the record a build folder keeps, which anyone who can write beside the
// launcher can replace, and the index of its names.
//
// The input is read as a record twice: as it is, and with its last four bytes made the checksum
// of the rest, so that the reader's checks behind the checksum are reached. A record that is
// read walks entry by entry to exactly its end, and written again from what was read gives the
// very same bytes. Its names then go into a name index the way the launcher indexes them: every
// name is found again, in other letter case, as the entry it was added as, and the work of
// adding and finding stays within a bound per unit of each name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "builds/build_record.h"
#include "builds/name_index.h"
#include "fuzz/fuzz_check.h"
#include "integrity/checksum.h"

namespace {

constexpr uint64_t STEPS_PER_UNIT = 20, STEPS_PER_NAME = 40;

Utf16 other_case(Utf16 unit) {
  if (unit >= U16('a') && unit <= U16('z')) return static_cast<Utf16>(unit - 0x20);
  if (unit >= U16('A') && unit <= U16('Z')) return static_cast<Utf16>(unit + 0x20);
  return unit;
}

void check_record(const uint8_t* bytes, uint64_t size) {
  RecordHeader header;
  if (!read_record(bytes, size, &header)) return;
  FUZZ_REQUIRE(header.application_id_units > 0 && header.application_id_units < RECORD_ID_UNITS);
  FUZZ_REQUIRE(record_header_names(bytes, size, header.application_id, header.application_id_units,
                                   header.build));
  FUZZ_REQUIRE(header.end == bytes + size - 4);

  std::vector<RecordEntry> entries;
  uint64_t name_units = 0;
  const uint8_t* cursor = header.first_entry;
  for (uint64_t i = 0; i < header.entries; ++i) {
    FUZZ_REQUIRE(cursor < header.end);
    RecordEntry entry;
    next_record_entry(&cursor, &entry);
    FUZZ_REQUIRE(entry.name_units > 0 && cursor <= header.end);
    entries.push_back(entry);
    name_units += entry.name_units;
  }
  FUZZ_REQUIRE(cursor == header.end);

  std::vector<uint8_t> again(record_size(header.application_id_units, entries.size(), name_units));
  FUZZ_REQUIRE(again.size() == size);
  RecordWriter writer;
  begin_record(&writer, again.data(), header.application_id, header.application_id_units,
               header.build, entries.size());
  for (const RecordEntry& entry : entries) {
    add_record_entry(&writer, entry.name, entry.name_units, entry.size, entry.last_write);
  }
  FUZZ_REQUIRE(end_record(&writer) == size);
  FUZZ_REQUIRE(std::memcmp(again.data(), bytes, size) == 0);

  uint32_t count = static_cast<uint32_t>(entries.size());
  uint32_t slot_count = name_index_slots(count);
  std::vector<uint32_t> slots(slot_count);
  std::vector<const uint8_t*> names(count + 1);
  std::vector<uint32_t> units(count + 1);
  NameIndex index;
  start_name_index(&index, slots.data(), slot_count, names.data(), units.data());
  uint64_t steps = 0, budget = 0;
  std::vector<uint32_t> added;
  for (const RecordEntry& entry : entries) {
    uint32_t at = add_name(&index, entry.name, entry.name_units, &steps);
    FUZZ_REQUIRE(at < index.entries);
    added.push_back(at);
    budget += STEPS_PER_UNIT * entry.name_units + STEPS_PER_NAME;
  }
  std::vector<Utf16> native;
  for (size_t i = 0; i < entries.size(); ++i) {
    native.clear();
    for (uint32_t u = 0; u < entries[i].name_units; ++u) {
      native.push_back(
          other_case(static_cast<Utf16>(entries[i].name[2 * u] | entries[i].name[2 * u + 1] << 8)));
    }
    FUZZ_REQUIRE(find_name(index, native.data(), native.size(), &steps) == added[i]);
    budget += STEPS_PER_UNIT * entries[i].name_units + STEPS_PER_NAME;
  }
  FUZZ_REQUIRE(steps <= budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader hands out the id as native units, so a record lies aligned as a file read whole.
  std::vector<uint8_t> bytes(data, data + size);
  check_record(bytes.data(), bytes.size());
  if (bytes.size() >= 4) {
    uint32_t checksum = nonzero_checksum(buffer_checksum(bytes.data(), bytes.size() - 4));
    for (int i = 0; i < 4; ++i)
      bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(checksum >> (8 * i));
    check_record(bytes.data(), bytes.size());
  }
  return 0;
}
