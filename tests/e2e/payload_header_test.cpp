// Launchers carrying damaged images end with the header message on standard output, nothing
// on standard error, and status 2, before anything is started.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "image/image_format.h"
#include "image/image_writer.h"

namespace {

// Compared whole, line end included, so extra output before or after the message fails a case too.
const char HEADER_ERROR[] = "Error, couldn't find attached data header.\r\n";

// The two sizes are only declared: resize sets the real length on its own, which lets a case claim
// more than it holds. A total below 16 would cut into the size fields themselves.
std::vector<uint8_t> header_only(uint64_t table_size, uint64_t stream_size, size_t total) {
  std::vector<uint8_t> image;
  append_u64(&image, table_size);
  append_u64(&image, stream_size);
  image.resize(total, 0);
  return image;
}

// The extra bytes join the table before assembly, so they lie behind its last entry and not behind
// the whole image.
std::vector<uint8_t> image_of(const std::vector<TableEntry>& entries,
                              const std::string& extra = "") {
  std::vector<uint8_t> table = serialize_table(entries);
  table.insert(table.end(), extra.begin(), extra.end());
  return assemble_image(table, {});
}

// Flags and aux string are set independently; passing an aux string does not set
// ENTRY_FLAG_AUX_STRING.
TableEntry entry(uint32_t flags, const std::u16string& name, const std::u16string& aux = u"") {
  TableEntry e;
  e.flags = flags;
  e.checksum = 1;  // the CRC of an empty file, read as 1
  e.name = name;
  e.aux_string = aux;
  return e;
}

struct DamagedImage {
  const char* what;
  std::vector<uint8_t> image;
};

TEST(DamagedPayload, EndsWithTheHeaderMessage) {
  // A name whose terminator would lie past the table end.
  std::vector<uint8_t> cut_table;
  // Marked as the last entry, so that a missing end mark is not a second defect.
  append_u32(&cut_table, ENTRY_FLAG_LAST);
  append_u32(&cut_table, 1);
  append_u64(&cut_table, 0);
  // Two UTF-16 units, then the table ends at 20 bytes without a zero unit.
  cut_table.insert(cut_table.end(), {'a', 0, 'b', 0});
  // The two size fields take 16 bytes, so fifteen cannot hold them. In a 64-byte image 48 bytes
  // remain: a table of 100 does not fit, and 8 + 41 = 49 is one too many.
  const DamagedImage cases[] = {
      {"fifteen bytes", std::vector<uint8_t>(15, 0)},
      {"table larger than the image", header_only(100, 0, 64)},
      {"stream one byte too long", header_only(8, 41, 64)},
      {"unknown flag", image_of({entry(8, u"app.exe")})},
      {"aux string on the entry",
       image_of({entry(ENTRY_FLAG_AUX_STRING | ENTRY_FLAG_LAST, u"a", u"x")})},
      {"bytes after the last entry", image_of({entry(ENTRY_FLAG_LAST, u"app.exe")}, "xx")},
      {"no last entry", image_of({entry(0, u"app.exe")})},
      {"name runs past the table", assemble_image(cut_table, {})},
      {"empty name", header_only(20, 0, 40)},
  };
  WorkFolder work;
  for (const DamagedImage& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring exe = work / L"damaged.exe";
    std::wstring target = work / L"target";
    embed_raw_image(exe, c.image, settings_with_template(target));
    ProcessResult result = run_launcher(exe);
    EXPECT_EQ(result.out, HEADER_ERROR);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2u);
    // Every case shares this target, so nothing one launch unpacked may be left for the next.
    remove_tree(target);
  }
}

TEST(DamagedPayload, StubWithoutPayloadFailsTheHeaderCheck) {
  ProcessResult result = run_launcher(stub_path());
  EXPECT_EQ(result.out, HEADER_ERROR);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 2u);
}

TEST(DamagedPayload, EmptyTableStartsNothing) {
  WorkFolder work;
  std::wstring exe = work / L"empty.exe";
  embed_raw_image(exe, assemble_image({}, {}), settings_with_template(work / L"target"));
  ProcessResult result = run_launcher(exe);
  EXPECT_EQ(result.out, "");
  // Only the start of the message is compared; the error number and what follows it are left open.
  // Unlike the header message, this one goes to standard error.
  EXPECT_EQ(result.err.rfind("Error, couldn't launch child ([Error ", 0), 0u) << result.err;
  EXPECT_EQ(result.exit_code, 2u);
}

}  // namespace
