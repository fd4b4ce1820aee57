/*
 * Writes build records into memory, reads them back and checks that a damaged or miscounted one is
 * refused. record_of reckons the size first, then calls begin_record, add_record_entry for each
 * entry and end_record, in that order, because one RecordWriter carries the write position from
 * call to call. sealed_record takes the same path but lets the header's count and the bytes
 * disagree. On the way back read_record checks the bytes and fills a RecordHeader, and
 * next_record_entry moves a cursor from its first_entry towards its end.
 */
#include "builds/build_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_text.h"

namespace {

using Text = std::basic_string<Utf16>;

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
  // The buffer needs its final size before the first write, since the writer gets a bare pointer
  // into it. For ENTRIES the names add up to 7 + 12 + 10 = 29 units, or 58 bytes as stored.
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
    // name_units counts UTF-16 units, so the stored name is twice as many bytes: app.exe is 7
    // units and 14 bytes.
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
  // Twenty bytes cannot hold even the application id, which alone takes 29 units or 58 bytes, so
  // the length has to be checked before the id is compared.
  EXPECT_FALSE(
      record_header_names(bytes.data(), 20, ID.data(), static_cast<uint32_t>(ID.size()), BUILD));
}

// A record is trusted only whole: any changed byte, any cut, any trailing byte is refused, so a
// damaged record never names a file as the package's.
TEST(BuildRecord, RefusesEveryDamage) {
  std::vector<uint8_t> bytes = record_of(ENTRIES);
  RecordHeader header;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The lowest and the highest bit of each byte are flipped in turn, in the header, the names
    // and the checksum alike.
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
  // A record of no entries is whole and reads back: a count of zero is no damage.
  std::vector<uint8_t> empty = record_of({});
  ASSERT_TRUE(read_record(empty.data(), empty.size(), &header));
  EXPECT_EQ(header.entries, 0u);
}

// ENTRIES written whole and sealed with a right checksum, under a header that counts `declared`
// entries, with `extra` bytes between the last entry and the checksum.
std::vector<uint8_t> sealed_record(uint64_t declared, size_t extra) {
  uint64_t units = 0;
  for (const Entry& entry : ENTRIES) units += entry.name.size();
  std::vector<uint8_t> bytes(record_size(static_cast<uint32_t>(ID.size()), ENTRIES.size(), units) +
                             extra);
  RecordWriter writer;
  begin_record(&writer, bytes.data(), ID.data(), static_cast<uint32_t>(ID.size()), BUILD, declared);
  for (const Entry& entry : ENTRIES) {
    std::vector<uint8_t> name = stored(entry.name);
    add_record_entry(&writer, name.data(), static_cast<uint32_t>(entry.name.size()), entry.size,
                     entry.last_write);
  }
  // The extra bytes go in at the writer's own position before end_record, which therefore counts
  // them in the size it returns.
  for (size_t i = 0; i < extra; ++i) *writer.at++ = 0x41;
  EXPECT_EQ(end_record(&writer), bytes.size());
  return bytes;
}

// The checksum proves only that the bytes are as written: the entries must account for every
// one of them, or the record is not one this launcher wrote.
TEST(BuildRecord, RefusesBytesItsEntriesDoNotAccountFor) {
  struct Case {
    const char* what;
    uint64_t declared;
    size_t extra;
    bool read;
  };
  // The surplus of 22 bytes is as long as an entry, so its length alone does not give it away. A
  // count of 2 leaves the third entry's bytes over; a count of 4 asks for an entry that was not
  // written.
  const Case cases[] = {
      {"as written", 3, 0, true},
      {"one byte after the last entry", 3, 1, false},
      {"an odd unit after the last entry", 3, 2, false},
      {"a whole entry's worth after the last entry", 3, 8 + 8 + 4 + 2, false},
      {"an entry more written than counted", 2, 0, false},
      {"an entry more counted than written", 4, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = sealed_record(c.declared, c.extra);
    RecordHeader header;
    EXPECT_EQ(read_record(bytes.data(), bytes.size(), &header), c.read) << c.what;
  }
}

}  // namespace
