// Runs that end the process, and runs side by side, through the payload_case program: the
// exact report, the stream it goes to, the status, and what is left on disk.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "image/image_format.h"
#include "image/stamp.h"
#include "support/process.h"
#include "unpack/payload_images.h"

namespace {

const char NO_HEADER[] = "Error, couldn't find attached data header.\r\n";
const char DECODE[] = "Error, couldn't decode attached data.\r\n";

std::vector<PayloadFile> sample_files() {
  return {
      {L"app.exe", sample_content(150000, 11)},
      {L"lib\\core.dll", sample_content(90000, 12)},
      {L"lib\\more.dll", sample_content(70000, 13)},
      {L"z.txt", "last"},
  };
}

class PayloadFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_directory(L"onefile-payload-case");
    target_ = root_ + L"\\target";
  }
  void TearDown() override { remove_tree(root_); }

  // `program`: payload_case, or a build of it on another platform.
  ProcessResult run(const std::vector<uint8_t>& image,
                    const wchar_t* program = L"payload_case.exe") {
    std::wstring image_path = root_ + L"\\image.bin";
    write_file(image_path, std::string(image.begin(), image.end()));
    return run_process(quote_argument(build_bin_directory() + L"\\" + program) + L" " +
                       quote_argument(image_path) + L" " + quote_argument(target_));
  }

  std::wstring path_of(const std::wstring& name) const { return target_ + L"\\" + name; }

  // The first `count` files are in place and stamped, the rest absent, and nothing else lies
  // in the target directory: no temporary file survived.
  void expect_first_files(const std::vector<PayloadFile>& files, size_t count) {
    std::vector<std::wstring> expected;
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(wide_to_utf8(files[i].name));
      std::wstring path = path_of(files[i].name);
      if (i >= count) {
        EXPECT_FALSE(file_exists(path));
        continue;
      }
      expected.push_back(files[i].name);
      ASSERT_TRUE(file_exists(path));
      EXPECT_TRUE(read_file(path) == files[i].content);
      EXPECT_EQ(last_write_time(path) % STAMP_MODULUS,
                table_checksum(files[i].content) % STAMP_MODULUS);
    }
    std::vector<std::wstring> present = list_files(target_);
    std::sort(present.begin(), present.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected);
  }

  std::wstring root_;
  std::wstring target_;
};

TEST_F(PayloadFailureTest, SuccessPrintsNothing) {
  std::vector<PayloadFile> files = sample_files();
  for (int run_number = 0; run_number < 2; ++run_number) {
    ProcessResult result = run(image_for(files));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    expect_first_files(files, files.size());
  }
}

TEST_F(PayloadFailureTest, DirectoryInPlaceOfAFile) {
  std::vector<PayloadFile> files = sample_files();
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(path_of(L"lib").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(path_of(L"lib\\core.dll").c_str(), nullptr));
  ProcessResult result = run(image_for(files));
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error, failed to open '" + wide_to_utf8(path_of(L"lib\\core.dll")) +
                            "' for writing.\r\n");
  // The directory is no file, so only the first file and no temporary file are left.
  std::vector<PayloadFile> first = {files[0]};
  expect_first_files(first, 1);
  EXPECT_EQ(GetFileAttributesW(path_of(L"lib\\core.dll").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// Where the profile folder cannot be found, the first folder the unpack makes fails, whether
// the main thread asks for it (above a target built aside) or the writer (for a file written
// into the target): the launch ends with the message that names "{HOME}" and nothing is left.
TEST_F(PayloadFailureTest, NoProfileFolderEndsTheUnpackAtItsFirstFolder) {
  std::vector<PayloadFile> files = sample_files();
  struct NoProfileCase {
    const char* what;
    bool target_exists;
    size_t kept;  // the first files already in place
  } cases[] = {
      {"target built aside", false, 0},
      {"files written into the target", true, 0},
      {"a kept file, then one to write", true, 1},
  };
  for (const NoProfileCase& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(target_);
    if (c.target_exists) {
      ASSERT_TRUE(CreateDirectoryW(target_.c_str(), nullptr));
    }
    if (c.kept > 0) {
      ASSERT_EQ(
          run(image_for(std::vector<PayloadFile>(files.begin(), files.begin() + 1))).exit_code, 0u);
    }
    ProcessResult result = run(image_for(files), L"payload_case_no_profile.exe");
    EXPECT_EQ(result.exit_code, ABORT_STATUS);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{HOME}'.\r\n");
    EXPECT_EQ(file_exists(target_), c.target_exists);
    expect_first_files(files, c.kept);
    EXPECT_FALSE(file_exists(target_ + L".tmp" + std::to_wstring(result.process_id)));
  }
}

// Streams that cannot give the table its bytes; `kept` files come out before the failure.
TEST_F(PayloadFailureTest, StreamsThatEndOrBreakEarly) {
  std::vector<PayloadFile> files = sample_files();
  const std::string all = concatenated(files);
  const std::string compressed = zstd_compress(all, 3);
  const std::string stored = stored_frame(all);
  std::string damaged_stored = stored;
  // A byte inside the third file: raw blocks decode it as it is.
  damaged_stored[stored_frame_position(150000 + 90000 + 35000)] ^= 0x20;
  struct StreamCase {
    const char* what;
    std::string stream;
    size_t kept;
  } cases[] = {
      {"content ends inside the third file",
       zstd_compress(all.substr(0, all.size() - 4 - 20000), 3), 2},
      {"content ends one byte short", zstd_compress(all.substr(0, all.size() - 1), 3), 3},
      {"compressed stream cut inside its first block", compressed.substr(0, 1000), 0},
      {"stored blocks ending on a window border",
       stored.substr(0, stored_frame_position(2 * 128 * 1024)), 2},
      {"no stream at all", "", 0},
      {"not a compressed stream", std::string(5000, 'x'), 0},
      {"a damaged byte that still decodes", damaged_stored, 2},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(target_);
    ProcessResult result = run(image_of(table_for(files), c.stream));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, DECODE);
    EXPECT_EQ(result.err, "");
    if (c.kept == 0) {
      EXPECT_TRUE(list_files(target_).empty());
    } else {
      expect_first_files(files, c.kept);
    }
  }
}

// A damaged file never replaces one that is already there.
TEST_F(PayloadFailureTest, DamagedBytesLeaveTheOldFileAlone) {
  std::vector<PayloadFile> files = sample_files();
  ASSERT_EQ(run(image_for(files)).exit_code, 0u);
  std::vector<PayloadFile> update = files;
  update[1].content = sample_content(90000, 99);
  std::string stream = stored_frame(concatenated(update));
  stream[stored_frame_position(150000 + 10)] ^= 0x01;  // inside the second file
  ProcessResult result = run(image_of(table_for(update), stream));
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, DECODE);
  EXPECT_TRUE(read_file(path_of(L"lib\\core.dll")) == files[1].content);
  expect_first_files(files, files.size());
}

// A failure while putting a file in place comes before any defect later in the table or the
// stream, however far ahead the decoding has got; a defect before that file comes first.
TEST_F(PayloadFailureTest, TheFirstFailureInTableOrderIsReported) {
  std::vector<PayloadFile> files = sample_files();
  const std::string all = concatenated(files);
  const std::string whole = zstd_compress(all, 3);
  // Ends inside the last file but one, and inside the first file.
  const std::string ends_in_third = zstd_compress(all.substr(0, all.size() - 4 - 20000), 3);
  const std::string ends_in_first = zstd_compress(all.substr(0, 100000), 3);
  std::string damaged_third = stored_frame(all);
  damaged_third[stored_frame_position(150000 + 90000 + 35000)] ^= 0x20;
  std::vector<TableEntry> entries = entries_for(files);
  std::vector<TableEntry> aux_third = entries;
  aux_third[2].flags |= ENTRY_FLAG_AUX_STRING;
  aux_third[2].aux_string.assign(1, u'x');
  std::vector<uint8_t> trailing = serialize_table(entries);
  trailing.insert(trailing.end(), {1, 2, 3});

  const std::string core_in_place =
      "Error, failed to open '" + wide_to_utf8(path_of(L"lib\\core.dll")) + "' for writing.\r\n";
  const std::string core_temporary = wide_to_utf8(path_of(L"lib\\core.dll")) + ".tmp";
  enum class Blocked { core_is_a_directory, lib_is_a_file };
  struct OrderCase {
    const char* what;
    Blocked blocked;  // how the second file is kept from its place
    std::vector<uint8_t> image;
    bool decode_first;  // the defect lies before the second file is in place
  } cases[] = {
      {"stream ends in a later file", Blocked::core_is_a_directory,
       image_of(table_for(files), ends_in_third), false},
      {"a later file's bytes are damaged", Blocked::core_is_a_directory,
       image_of(table_for(files), damaged_third), false},
      {"a later entry is malformed", Blocked::core_is_a_directory,
       image_of(serialize_table(aux_third), whole), false},
      {"bytes after the last entry", Blocked::core_is_a_directory, image_of(trailing, whole),
       false},
      {"no folder for the file, stream ends later", Blocked::lib_is_a_file,
       image_of(table_for(files), ends_in_third), false},
      {"no folder for the file, later entry malformed", Blocked::lib_is_a_file,
       image_of(serialize_table(aux_third), whole), false},
      {"stream ends in the first file", Blocked::core_is_a_directory,
       image_of(table_for(files), ends_in_first), true},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(target_);
    ASSERT_TRUE(CreateDirectoryW(target_.c_str(), nullptr));
    if (c.blocked == Blocked::core_is_a_directory) {
      ASSERT_TRUE(CreateDirectoryW(path_of(L"lib").c_str(), nullptr));
      ASSERT_TRUE(CreateDirectoryW(path_of(L"lib\\core.dll").c_str(), nullptr));
    } else {
      write_file(path_of(L"lib"), "in the way");
    }
    ProcessResult result = run(c.image);
    EXPECT_EQ(result.exit_code, 2u);
    if (c.decode_first) {
      EXPECT_EQ(result.out, DECODE);
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(list_files(target_).empty());
    } else if (c.blocked == Blocked::core_is_a_directory) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, core_in_place);
    } else {
      EXPECT_EQ(result.out, "");
      std::string prefix = "Error, failed to open '" + core_temporary;
      std::string suffix = "' for writing.\r\n";
      EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
      EXPECT_TRUE(result.err.size() > prefix.size() + suffix.size() &&
                  result.err.compare(result.err.size() - suffix.size(), suffix.size(), suffix) == 0)
          << result.err;
    }
    if (!c.decode_first) {
      // Only the first file got to its place, and no temporary file is left.
      std::vector<std::wstring> expected = {L"app.exe"};
      if (c.blocked == Blocked::lib_is_a_file) expected.push_back(L"lib");
      std::vector<std::wstring> present = list_files(target_);
      std::sort(present.begin(), present.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(present, expected);
      EXPECT_TRUE(read_file(path_of(L"app.exe")) == files[0].content);
    }
  }
}

TEST_F(PayloadFailureTest, MalformedImagesAndTables) {
  std::vector<PayloadFile> files = sample_files();
  const std::string stream = zstd_compress(concatenated(files), 3);
  std::vector<TableEntry> entries = entries_for(files);
  std::vector<TableEntry> aux = entries;
  aux[1].flags |= ENTRY_FLAG_AUX_STRING;
  aux[1].aux_string.assign(1, u'x');
  std::vector<TableEntry> flags_8 = entries;
  flags_8[2].flags = 8;
  std::vector<TableEntry> no_last = entries;
  no_last.back().flags = 0;
  std::vector<TableEntry> long_name = entries;
  long_name[1].name = std::u16string(4095, u'n');
  std::vector<uint8_t> trailing = serialize_table(entries);
  trailing.insert(trailing.end(), {1, 2, 3});
  std::vector<uint8_t> cut = serialize_table(entries);
  cut.resize(cut.size() - 2);
  std::vector<uint8_t> short_image = image_of(serialize_table(entries), stream);
  short_image.resize(15);
  std::vector<uint8_t> table_too_big = image_of(serialize_table(entries), stream);
  table_too_big[8] = 0x7F;  // stream_size far past the image

  struct TableCase {
    const char* what;
    std::vector<uint8_t> image;
    size_t kept;  // files handled before the defect is met
  } cases[] = {
      {"image shorter than its header", short_image, 0},
      {"sizes past the image", table_too_big, 0},
      {"an entry with an auxiliary string", image_of(serialize_table(aux), stream), 1},
      {"flags 8", image_of(serialize_table(flags_8), stream), 2},
      {"no last entry", image_of(serialize_table(no_last), stream), 4},
      {"bytes after the last entry", image_of(trailing, stream), 4},
      {"last name cut by the table end", image_of(cut, stream), 3},
      {"a target path too long", image_of(serialize_table(long_name), stream), 1},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(target_);
    ProcessResult result = run(c.image);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, NO_HEADER);
    EXPECT_EQ(result.err, "");
    if (c.kept == 0) {
      EXPECT_TRUE(list_files(target_).empty());
    } else {
      expect_first_files(files, c.kept);
    }
  }
}

TEST_F(PayloadFailureTest, RunsSideBySideOnAnEmptyTarget) {
  std::vector<PayloadFile> files = sample_files();
  files.push_back({L"big\\large.bin", sample_content(3 << 20, 21)});
  std::vector<uint8_t> image = image_for(files);
  std::wstring image_path = root_ + L"\\image.bin";
  write_file(image_path, std::string(image.begin(), image.end()));
  std::wstring command = quote_argument(build_bin_directory() + L"\\payload_case.exe") + L" " +
                         quote_argument(image_path) + L" " + quote_argument(target_);

  std::vector<ProcessResult> results(6);
  std::vector<std::thread> runs;
  for (ProcessResult& result : results) {
    runs.emplace_back([&result, &command] { result = run_process(command); });
  }
  for (std::thread& run : runs) run.join();
  for (const ProcessResult& result : results) {
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  expect_first_files(files, files.size());
}

}  // namespace
