#include "builds/build_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builds/name_index.h"

namespace {

using Text = std::basic_string<Utf16>;

Text text_of(const char16_t* units) {
  Text text;
  for (; *units != 0; ++units) text.push_back(static_cast<Utf16>(*units));
  return text;
}

std::vector<uint8_t> stored(const Text& name) {
  std::vector<uint8_t> bytes;
  for (Utf16 unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

struct Entry {
  Text name;
  uint64_t size;
  uint64_t last_write;
};

const Text ID = text_of(u"Corvane, LLC/Pallidor/app.exe");
constexpr uint64_t BUILD = 0x0123456789abcdefull;

std::vector<uint8_t> record_of(const std::vector<Entry>& entries, const Text& id = ID) {
  uint64_t units = 0;
  for (const Entry& entry : entries) units += entry.name.size();
  std::vector<uint8_t> bytes(record_size(static_cast<uint32_t>(id.size()), entries.size(), units));
  RecordWriter writer;
  begin_record(&writer, bytes.data(), id.data(), static_cast<uint32_t>(id.size()), BUILD,
               entries.size());
  for (const Entry& entry : entries) {
    std::vector<uint8_t> name = stored(entry.name);
    add_record_entry(&writer, name.data(), static_cast<uint32_t>(entry.name.size()), entry.size,
                     entry.last_write);
  }
  EXPECT_EQ(end_record(&writer), bytes.size());
  return bytes;
}

const std::vector<Entry> ENTRIES = {
    {text_of(u"app.exe"), 4096, 133000000000000001ull},
    {text_of(u"lib\\same.dll"), 1 << 20, 133000000000000002ull},
    {text_of(u"\u30c7\u30fc\u30bf\\\u30e1\u30e2.txt"), 0, 133000000000000003ull},
};

TEST(BuildRecord, ReadsBackWhatWasWritten) {
  std::vector<uint8_t> bytes = record_of(ENTRIES);
  RecordHeader header;
  ASSERT_TRUE(read_record(bytes.data(), bytes.size(), &header));
  EXPECT_TRUE(same_application(header, ID.data(), static_cast<uint32_t>(ID.size())));
  Text other = text_of(u"another application");
  EXPECT_FALSE(same_application(header, other.data(), static_cast<uint32_t>(other.size())));
  EXPECT_EQ(header.build, BUILD);
  ASSERT_EQ(header.entries, ENTRIES.size());
  const uint8_t* cursor = header.first_entry;
  for (const Entry& expected : ENTRIES) {
    RecordEntry entry;
    next_record_entry(&cursor, &entry);
    EXPECT_EQ(std::vector<uint8_t>(entry.name, entry.name + 2 * entry.name_units),
              stored(expected.name));
    EXPECT_EQ(entry.size, expected.size);
    EXPECT_EQ(entry.last_write, expected.last_write);
  }
  EXPECT_EQ(cursor, header.end);
  // The warm start's look at the header alone.
  EXPECT_TRUE(record_header_names(bytes.data(), bytes.size(), ID.data(),
                                  static_cast<uint32_t>(ID.size()), BUILD));
  EXPECT_FALSE(record_header_names(bytes.data(), bytes.size(), ID.data(),
                                   static_cast<uint32_t>(ID.size()), BUILD + 1));
  EXPECT_FALSE(record_header_names(bytes.data(), bytes.size(), other.data(),
                                   static_cast<uint32_t>(other.size()), BUILD));
  EXPECT_FALSE(
      record_header_names(bytes.data(), 20, ID.data(), static_cast<uint32_t>(ID.size()), BUILD));
}

// A record is trusted only whole: any changed byte, any cut, any trailing byte is refused, so a
// damaged record never names a file as the package's.
TEST(BuildRecord, RefusesEveryDamage) {
  std::vector<uint8_t> bytes = record_of(ENTRIES);
  RecordHeader header;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t flip : {uint8_t{1}, uint8_t{0x80}}) {
      std::vector<uint8_t> damaged = bytes;
      damaged[i] ^= flip;
      EXPECT_FALSE(read_record(damaged.data(), damaged.size(), &header)) << "byte " << i;
    }
  }
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(read_record(bytes.data(), size, &header)) << "cut at " << size;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(read_record(longer.data(), longer.size(), &header));
  std::vector<uint8_t> empty = record_of({});
  ASSERT_TRUE(read_record(empty.data(), empty.size(), &header));
  EXPECT_EQ(header.entries, 0u);
}

TEST(NameIndex, FindsNamesTheWayTheFileSystemComparesThem) {
  std::vector<Text> names = {text_of(u"app.exe"), text_of(u"lib\\Same.dll"),
                             text_of(u"\u30c7\u30fc\u30bf"), text_of(u"APP.EXE")};
  std::vector<std::vector<uint8_t>> storage;
  for (const Text& name : names) storage.push_back(stored(name));
  uint32_t slot_count = name_index_slots(static_cast<uint32_t>(names.size()));
  std::vector<uint32_t> slots(slot_count);
  std::vector<const uint8_t*> held(names.size());
  std::vector<uint32_t> units(names.size());
  NameIndex index;
  start_name_index(&index, slots.data(), slot_count, held.data(), units.data());
  EXPECT_EQ(add_name(&index, storage[0].data(), 7), 0u);
  EXPECT_EQ(add_name(&index, storage[1].data(), 12), 1u);
  EXPECT_EQ(add_name(&index, storage[2].data(), 3), 2u);
  // The same name in other letter case is the same entry.
  EXPECT_EQ(add_name(&index, storage[3].data(), 7), 0u);
  EXPECT_EQ(index.entries, 3u);

  struct Case {
    const char16_t* name;
    uint32_t entry;
  };
  const Case cases[] = {
      {u"App.Exe", 0},
      {u"LIB\\same.DLL", 1},
      {u"\u30c7\u30fc\u30bf", 2},
      {u"app.ex", UINT32_MAX},
      {u"lib", UINT32_MAX},
      {u"lib\\same.dll.tmp1", UINT32_MAX},
      // Letters outside ASCII are compared exactly, as the names in the table are.
      {u"\u30c7\u30fc\u30c0", UINT32_MAX},
  };
  for (const Case& c : cases) {
    Text name = text_of(c.name);
    EXPECT_EQ(find_name(index, name.data(), name.size()), c.entry)
        << std::string(name.begin(), name.end());
  }
}

}  // namespace
