// The image reader's bounds at and around each limit, and the stamp arithmetic.
#include "image/image_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image_writer.h"
#include "image/stamp.h"

namespace {

std::vector<uint8_t> header_bytes(uint64_t table_size, uint64_t stream_size) {
  std::vector<uint8_t> bytes;
  append_u64(&bytes, table_size);
  append_u64(&bytes, stream_size);
  return bytes;
}

struct HeaderCase {
  const char* what;
  uint64_t total_size;
  uint64_t table_size;
  uint64_t stream_size;
  bool accepted;
};

// The reader looks at the first 16 bytes only, so large totals need no large buffer.
const HeaderCase HEADER_CASES[] = {
    {"total below the header", 15, 0, 0, false},
    {"empty image", 16, 0, 0, true},
    {"table fills the image", 116, 100, 0, true},
    {"table one byte past the image", 116, 101, 0, false},
    {"table at its limit", 0x10000000 + 16, 0x10000000, 0, true},
    {"table one past its limit in a larger image", 0x20000000, 0x10000001, 0, false},
    {"table and stream fill the image", 1016, 600, 400, true},
    {"stream one byte past the image", 1016, 600, 401, false},
    {"further bytes after the stream", 2000, 600, 400, true},
    {"sizes that wrap when added", 1016, 600, UINT64_MAX - 500, false},
    {"table size that wraps", 1016, UINT64_MAX, 0, false},
};

TEST(PayloadHeaderTest, ChecksAtAndAroundEachBound) {
  for (const HeaderCase& c : HEADER_CASES) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = header_bytes(c.table_size, c.stream_size);
    PayloadHeader header{};
    ASSERT_EQ(read_payload_header(image.data(), c.total_size, &header), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(header.table_size, c.table_size);
    EXPECT_EQ(header.stream_size, c.stream_size);
    EXPECT_EQ(header.table_start, image.data() + 16);
    EXPECT_EQ(header.table_end, header.table_start + c.table_size);
    EXPECT_EQ(header.stream_start, header.table_end);
  }
}

TableEntry entry_named(const std::u16string& name, uint32_t flags = 0) {
  TableEntry entry;
  entry.flags = flags;
  entry.checksum = 0xCBF43926;
  entry.size = 0x123456789ull;
  entry.name = name;
  return entry;
}

std::vector<uint8_t> table_of(const TableEntry& entry) { return serialize_table({entry}); }

// The entry's fixed fields, then the raw bytes given (no terminator added).
std::vector<uint8_t> raw_entry(uint32_t flags, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> table;
  append_u32(&table, flags);
  append_u32(&table, 7);
  append_u64(&table, 9);
  table.insert(table.end(), rest.begin(), rest.end());
  return table;
}

struct EntryCase {
  const char* what;
  std::vector<uint8_t> table;
  bool accepted;
  uint32_t name_units;  // when accepted
  uint32_t aux_units;   // when accepted
};

std::vector<uint8_t> without_last(std::vector<uint8_t> bytes, size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

std::vector<uint8_t> with_extra(std::vector<uint8_t> bytes, size_t count) {
  bytes.insert(bytes.end(), count, 0x41);
  return bytes;
}

std::vector<EntryCase> entry_cases() {
  TableEntry aux = entry_named(u"a.dll", ENTRY_FLAG_AUX_STRING | 1);
  aux.aux_string = u"xyz";
  TableEntry aux_last = aux;
  aux_last.flags = 7;
  TableEntry empty_aux = entry_named(u"a.dll", ENTRY_FLAG_AUX_STRING);
  TableEntry long_aux = entry_named(u"a.dll", ENTRY_FLAG_AUX_STRING);
  long_aux.aux_string = std::u16string(4095, u'q');
  TableEntry too_long_aux = long_aux;
  too_long_aux.aux_string.push_back(u'q');
  std::vector<uint8_t> unterminated_4096 = raw_entry(0, std::vector<uint8_t>(2 * 4096, 0x61));
  unterminated_4096.insert(unterminated_4096.end(), {0, 0, 0, 0});

  return {
      {"one-unit name", table_of(entry_named(u"a")), true, 1, 0},
      {"name of 4095 units", table_of(entry_named(std::u16string(4095, u'n'))), true, 4095, 0},
      {"name of 4096 units in a longer table", table_of(entry_named(std::u16string(4096, u'n'))),
       false, 0, 0},
      {"4096 units without a terminator, terminator after them", unterminated_4096, false, 0, 0},
      {"empty name", raw_entry(0, {0, 0}), false, 0, 0},
      {"terminator past the table end", without_last(table_of(entry_named(u"ab")), 2), false, 0, 0},
      {"terminator cut in half", without_last(table_of(entry_named(u"ab")), 1), false, 0, 0},
      {"fifteen bytes", std::vector<uint8_t>(15, 0), false, 0, 0},
      {"no bytes", {}, false, 0, 0},
      {"flags 1", table_of(entry_named(u"a.dll", 1)), true, 5, 0},
      {"flags 5", table_of(entry_named(u"a.dll", 5)), true, 5, 0},
      {"flags 7 with its string", table_of(aux_last), true, 5, 3},
      {"flags 8", table_of(entry_named(u"a.dll", 8)), false, 0, 0},
      {"flags above 8", table_of(entry_named(u"a.dll", 0x80000000u)), false, 0, 0},
      {"flags 3 with its string", table_of(aux), true, 5, 3},
      {"flags 3 with an empty string", table_of(empty_aux), false, 0, 0},
      {"flags 3 with 4095 units", table_of(long_aux), true, 5, 4095},
      {"flags 3 with 4096 units", table_of(too_long_aux), false, 0, 0},
      {"flags 3 without its string", without_last(table_of(aux), 8), false, 0, 0},
      {"bytes after the entry do not matter to it", with_extra(table_of(entry_named(u"a")), 3),
       true, 1, 0},
  };
}

TEST(FileEntryTest, BoundsOfNamesFlagsAndStrings) {
  for (EntryCase& c : entry_cases()) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the table's bytes, so that reading past the end is caught by tools.
    std::vector<uint8_t> table(c.table);
    const uint8_t* start = table.data();
    const uint8_t* end = table.data() + table.size();
    const uint8_t* cursor = start;
    FileEntry entry{};
    ASSERT_EQ(next_file_entry(&cursor, end, &entry), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(cursor, start);
      continue;
    }
    EXPECT_EQ(entry.name, start + 16);
    EXPECT_EQ(entry.name_units, c.name_units);
    size_t consumed = 16 + 2 * (c.name_units + 1);
    if (c.aux_units != 0) {
      EXPECT_EQ(entry.aux_string, start + consumed);
      EXPECT_EQ(entry.aux_units, c.aux_units);
      consumed += 2 * (c.aux_units + 1);
    } else {
      EXPECT_EQ(entry.aux_string, nullptr);
    }
    EXPECT_EQ(cursor, start + consumed);
  }
}

// Walks a table the way both walkers do; false where either would give up.
bool walk(const std::vector<uint8_t>& table, std::vector<FileEntry>* entries) {
  const uint8_t* cursor = table.data();
  const uint8_t* end = table.data() + table.size();
  for (;;) {
    FileEntry entry;
    if (!next_file_entry(&cursor, end, &entry)) return false;
    entries->push_back(entry);
    if (entry_is_last(entry)) return table_ends_after_last(cursor, end);
  }
}

std::u16string name_of(const FileEntry& entry) {
  std::u16string name;
  for (uint32_t i = 0; i < entry.name_units; ++i) {
    name.push_back(static_cast<char16_t>(entry.name[2 * i] | entry.name[2 * i + 1] << 8));
  }
  return name;
}

TEST(FileTableTest, WriterAndReaderRoundTrip) {
  std::vector<TableEntry> written = {
      {0, 0x11223344, 0, u"app.exe", u""},
      {1, 0, 0xFFFFFFFFFFFFFFFFull, u"lib\\\u00e9t\u00e9\\x.dll", u""},
      {ENTRY_FLAG_AUX_STRING, 1, 5, u"a", u"aux"},
      {ENTRY_FLAG_LAST, 0xFFFFFFFF, 1ull << 40, u"images\\deep\\er\\z.png", u""},
  };
  std::vector<uint8_t> table = serialize_table(written);
  std::vector<FileEntry> read;
  ASSERT_TRUE(walk(table, &read));
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].flags, written[i].flags);
    EXPECT_EQ(read[i].checksum, written[i].checksum);
    EXPECT_EQ(read[i].size, written[i].size);
    EXPECT_EQ(name_of(read[i]), written[i].name);
    EXPECT_EQ(read[i].aux_string != nullptr, (written[i].flags & ENTRY_FLAG_AUX_STRING) != 0);
  }
}

TEST(FileTableTest, EndRule) {
  std::vector<uint8_t> table =
      serialize_table({entry_named(u"a"), entry_named(u"b", ENTRY_FLAG_LAST)});
  std::vector<FileEntry> read;
  EXPECT_TRUE(walk(table, &read));

  // Bytes after the last entry, even a whole further entry, fail the end rule.
  for (const std::vector<uint8_t>& more :
       {std::vector<uint8_t>{0}, serialize_table({entry_named(u"c")})}) {
    std::vector<uint8_t> longer = table;
    longer.insert(longer.end(), more.begin(), more.end());
    read.clear();
    EXPECT_FALSE(walk(longer, &read));
    EXPECT_EQ(read.size(), 2u) << "no entry past the last is read";
  }

  // Without a last entry the walk runs into the table end.
  read.clear();
  EXPECT_FALSE(walk(serialize_table({entry_named(u"a"), entry_named(u"b")}), &read));
  EXPECT_EQ(read.size(), 2u);
}

TEST(StampTest, SubSecondPartCarriesTheChecksum) {
  const uint64_t now = 133485408001234567ull;  // some time in 2024, .1234567 into its second
  uint64_t stamped = stamp_last_write_time(now, 123456789);
  EXPECT_EQ(stamped % STAMP_MODULUS, 3456789u);
  EXPECT_EQ(stamped / STAMP_MODULUS, now / STAMP_MODULUS);
  EXPECT_TRUE(stamp_matches(stamped, 123456789));
  EXPECT_FALSE(stamp_matches(stamped, 123456788));

  // Whole-second moves keep the stamp; anything finer loses it.
  for (int64_t seconds : {-86400, -1, 1, 3600, 315360000}) {
    EXPECT_TRUE(stamp_matches(stamped + seconds * static_cast<int64_t>(STAMP_MODULUS), 123456789))
        << seconds;
  }
  EXPECT_FALSE(stamp_matches(stamped + 1, 123456789));

  // An exact second matches only checksums that are multiples of one second.
  const uint64_t exact = now - now % STAMP_MODULUS;
  EXPECT_FALSE(stamp_matches(exact, 123456789));
  EXPECT_TRUE(stamp_matches(exact, 20000000));
  EXPECT_TRUE(stamp_matches(exact, 0));

  // The largest checksum: 4294967295 mod 10^7.
  EXPECT_EQ(stamp_last_write_time(exact, 0xFFFFFFFF), exact + 4967295);
  EXPECT_TRUE(stamp_matches(stamp_last_write_time(now, 0xFFFFFFFF), 0xFFFFFFFF));
}

}  // namespace
