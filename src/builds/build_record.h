// The record a launcher keeps in each build folder: which application and which build the
// folder holds, and every file the package put there with the size and last-write time it had
// then. It is what tells the package's files from the application's own: a file is removed or
// overwritten by another build only while its name, size and time still equal the record's.
// Pure, so that the host tests and the fuzzer check the very reader the launcher uses on
// folders it did not make.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/reserved_names.h"
#include "text/utf16.h"

constexpr Utf16 RECORD_FILE_NAME_WIDE[] = U16(RECORD_FILE_NAME_TEXT);

// A record larger than this is not read: no table the launcher writes one for comes near it.
constexpr uint64_t RECORD_MAX_BYTES = uint64_t{256} << 20;
constexpr uint32_t RECORD_ID_UNITS = 256;

struct RecordHeader {
  const Utf16* application_id;  // not terminated; application_id_units units
  uint32_t application_id_units;
  uint64_t build;    // the build's 16 digits as a number
  uint64_t entries;  // files recorded
  const uint8_t* first_entry;
  const uint8_t* end;  // the end of the entries
};

struct RecordEntry {
  const uint8_t* name;  // UTF-16LE, name_units units, not terminated
  uint32_t name_units;
  uint64_t size;
  uint64_t last_write;
};

// Checks the whole record (its checksum, every entry's bounds) and fills the header; false for
// anything else than a record this launcher wrote. The entries are then read without checks.
bool read_record(const uint8_t* bytes, uint64_t size, RecordHeader* header);
// The entry at *cursor (start at header.first_entry); moves the cursor past it.
void next_record_entry(const uint8_t** cursor, RecordEntry* entry);

// Writing: the size of a record of `entries` files whose names hold `name_units` units in all,
// then the record itself, entry by entry, into a buffer of that size.
uint64_t record_size(uint32_t application_id_units, uint64_t entries, uint64_t name_units);
struct RecordWriter {
  uint8_t* start;
  uint8_t* at;
};
void begin_record(RecordWriter* writer, uint8_t* buffer, const Utf16* application_id,
                  uint32_t application_id_units, uint64_t build, uint64_t entries);
// `name` as the table stores it: UTF-16LE bytes.
void add_record_entry(RecordWriter* writer, const uint8_t* name, uint32_t name_units, uint64_t size,
                      uint64_t last_write);
// Seals the record with its checksum; returns its size.
uint64_t end_record(RecordWriter* writer);

// From the first bytes of a record alone (its entries and checksum unread): whether it is the
// record of this application's build `build`. For the warm start, which reads no more.
bool record_header_names(const uint8_t* head, uint64_t size, const Utf16* application_id,
                         uint32_t application_id_units, uint64_t build);

// Whether two ids are the same application's.
bool same_application(const RecordHeader& header, const Utf16* application_id,
                      uint32_t application_id_units);
