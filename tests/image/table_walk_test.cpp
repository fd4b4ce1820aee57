// The one walk of the file table: which entries it gives, where each one's content starts, and
// how it ends, over well-formed and malformed tables.
#include "image/table_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image_writer.h"

namespace {

TableEntry file(const std::u16string& name, uint64_t size, uint32_t flags = 0) {
  TableEntry entry;
  entry.flags = flags;
  entry.checksum = 0x1234;
  entry.size = size;
  entry.name = name;
  return entry;
}

std::vector<uint8_t> joined(std::vector<uint8_t> front, const std::vector<uint8_t>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

struct WalkCase {
  const char* what;
  std::vector<uint8_t> table;
  std::vector<uint64_t> offsets;  // of each entry given, in order
  uint64_t next_offset;
  bool reached_last;
  bool malformed;
  bool complete;
};

std::vector<WalkCase> walk_cases() {
  std::vector<uint8_t> two = serialize_table({file(u"a", 3), file(u"b", 5, ENTRY_FLAG_LAST)});
  std::vector<uint8_t> bad_flags = serialize_table({file(u"c", 1, 8)});
  std::vector<uint8_t> cut = serialize_table({file(u"long name", 1)});
  cut.resize(cut.size() - 3);
  TableEntry with_aux = file(u"a", 7, ENTRY_FLAG_AUX_STRING);
  with_aux.aux_string = u"aux";
  return {
      {"no bytes", {}, {}, 0, false, true, false},
      {"one entry, the last",
       serialize_table({file(u"a", 9, ENTRY_FLAG_LAST)}),
       {0},
       9,
       true,
       false,
       true},
      {"offsets add up in table order",
       serialize_table({file(u"a", 3), file(u"b", 0), file(u"c", 4), file(u"d", 1, 4)}),
       {0, 3, 3, 7},
       8,
       true,
       false,
       true},
      {"an entry with its string",
       serialize_table({with_aux, file(u"b", 1, ENTRY_FLAG_LAST)}),
       {0, 7},
       8,
       true,
       false,
       true},
      {"sizes past the top stay at the top",
       serialize_table({file(u"a", UINT64_MAX - 1), file(u"b", 5), file(u"c", 1, 4)}),
       {0, UINT64_MAX - 1, UINT64_MAX},
       UINT64_MAX,
       true,
       false,
       true},
      {"no last entry: runs into the table end",
       serialize_table({file(u"a", 1), file(u"b", 2)}),
       {0, 1},
       3,
       false,
       true,
       false},
      {"a byte after the last entry", joined(two, {0}), {0, 3}, 8, true, false, false},
      {"a whole entry after the last is not read",
       joined(two, serialize_table({file(u"c", 1)})),
       {0, 3},
       8,
       true,
       false,
       false},
      {"unknown flags stop the walk",
       joined(serialize_table({file(u"a", 2)}), bad_flags),
       {0},
       2,
       false,
       true,
       false},
      {"an entry cut short stops the walk",
       joined(serialize_table({file(u"a", 2)}), cut),
       {0},
       2,
       false,
       true,
       false},
      {"the first entry unreadable", bad_flags, {}, 0, false, true, false},
  };
}

TEST(TableWalkTest, EntriesOffsetsAndEnd) {
  for (const WalkCase& c : walk_cases()) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the table's bytes, so that reading past the end is caught by tools.
    std::vector<uint8_t> table(c.table);
    TableWalk walk = begin_table_walk(table.data(), table.size());
    TableEntryAt at;
    std::vector<uint64_t> offsets;
    while (next_table_entry(&walk, &at)) {
      EXPECT_EQ(at.index, offsets.size());
      offsets.push_back(at.content_offset);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(walk.entries, c.offsets.size());
    EXPECT_EQ(walk.next_offset, c.next_offset);
    EXPECT_EQ(walk.reached_last, c.reached_last);
    EXPECT_EQ(walk.malformed, c.malformed);
    EXPECT_EQ(table_walk_complete(walk), c.complete);
    // An ended walk stays where it ended.
    EXPECT_FALSE(next_table_entry(&walk, &at));
    EXPECT_EQ(walk.entries, c.offsets.size());
  }
}

TEST(TableWalkTest, FromTheImageHeader) {
  std::vector<uint8_t> image = assemble_image(
      serialize_table({file(u"app.exe", 4), file(u"lib.dll", 6, ENTRY_FLAG_LAST)}), {});
  PayloadHeader header{};
  ASSERT_TRUE(read_payload_header(image.data(), image.size(), &header));
  TableWalk walk = begin_table_walk(header);
  TableEntryAt at;
  ASSERT_TRUE(next_table_entry(&walk, &at));
  EXPECT_EQ(at.entry.name, header.table_start + 16);
  ASSERT_TRUE(next_table_entry(&walk, &at));
  EXPECT_EQ(at.content_offset, 4u);
  EXPECT_FALSE(next_table_entry(&walk, &at));
  EXPECT_TRUE(table_walk_complete(walk));
}

}  // namespace
