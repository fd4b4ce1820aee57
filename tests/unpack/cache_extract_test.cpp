// The probe and the extraction in this process, on images built here and a real folder: what
// lands on disk, what is kept, what is rewritten, and what a warm run leaves alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>

#include "fs/file_system_win32.h"
#include "image/stamp.h"
#include "paths/paths.h"
#include "support/process.h"
#include "unpack/payload.h"
#include "unpack/payload_images.h"

namespace {

std::vector<PayloadFile> sample_files() {
  return {
      {L"app.exe", sample_content(300000, 1)},
      {L"lib\\core.dll", sample_content(200001, 2)},
      {L"empty.dat", ""},
      {L"lib\\plugins\\deep\\p.dll", sample_content(40000, 3)},
      {L"data\\window.bin", sample_content(128 * 1024, 4)},
      {L"z.txt", "last"},
  };
}

class CacheExtractTest : public testing::Test {
 protected:
  void SetUp() override {
    payload_.file_system = &file_system_;
    root_ = make_temp_directory(L"onefile-payload");
    // Below a folder that does not exist yet: the extraction makes the whole chain.
    target_ = root_ + L"\\cache\\app";
  }
  void TearDown() override {
    release_payload_stream(payload_);
    remove_tree(root_);
  }

  // The paths module remembers folders it made for the life of the process, so a test that
  // starts again from nothing takes a new folder instead of removing the old one.
  void use_new_target() {
    target_ = root_ + L"\\cache\\app" + std::to_wstring(++targets_used_);
    bounded_copy(payload_.target.units, WIDE_PATH_UNITS, target_.c_str(), target_.size());
    // The child is named below the target when the image is opened.
    if (!image_.empty()) {
      EXPECT_FALSE(failed(open_payload_image(&payload_, image_.data(), image_.size())));
    }
  }

  void load(const std::vector<uint8_t>& image) {
    image_ = image;
    bounded_copy(payload_.target.units, WIDE_PATH_UNITS, target_.c_str(), target_.size());
    EXPECT_FALSE(failed(open_payload_image(&payload_, image_.data(), image_.size())));
  }
  void load(const std::vector<PayloadFile>& files) {
    files_ = files;
    load(image_for(files));
  }

  // What a launch does between opening the image and the hand-over; true on a cache hit.
  bool launch() {
    bool hit = probe_cache(payload_);
    // A failure used to end the test's process; it must not happen here either.
    if (!hit) {
      EXPECT_FALSE(failed(extract_payload(payload_)));
    }
    stream_was_allocated_ = payload_stream_allocated(payload_);
    release_payload_stream(payload_);
    return hit;
  }

  std::wstring path_of(const std::wstring& name) const { return target_ + L"\\" + name; }

  // Every file of the table in place with its content and stamp, and nothing else there.
  void expect_unpacked(const std::vector<std::wstring>& also_present = {}) {
    std::vector<std::wstring> expected = also_present;
    for (const PayloadFile& file : files_) {
      SCOPED_TRACE(wide_to_utf8(file.name));
      expected.push_back(file.name);
      std::wstring path = path_of(file.name);
      ASSERT_TRUE(file_exists(path));
      EXPECT_TRUE(read_file(path) == file.content);
      uint32_t checksum = file.no_checksum ? 0 : table_checksum(file.content);
      EXPECT_EQ(last_write_time(path) % STAMP_MODULUS, checksum % STAMP_MODULUS);
    }
    std::vector<std::wstring> present = list_files(target_);
    std::sort(present.begin(), present.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected);
  }

  struct FileState {
    uint64_t identity;
    uint64_t last_write;
  };
  std::map<std::wstring, FileState> file_states() const {
    std::map<std::wstring, FileState> states;
    for (const PayloadFile& file : files_) {
      std::wstring path = path_of(file.name);
      states[file.name] = {file_identity(path), last_write_time(path)};
    }
    return states;
  }

  std::wstring child_path() const { return payload_.child_program.units; }

  std::wstring root_;
  std::wstring target_;
  std::vector<uint8_t> image_;
  std::vector<PayloadFile> files_;
  bool stream_was_allocated_ = false;
  int targets_used_ = 0;
  // As large as the launcher's: kept out of the stack.
  static Payload payload_;
  static Win32FileSystem file_system_;
};

Payload CacheExtractTest::payload_;
Win32FileSystem CacheExtractTest::file_system_;

TEST_F(CacheExtractTest, ColdThenWarm) {
  load(sample_files());
  EXPECT_FALSE(launch());
  EXPECT_TRUE(stream_was_allocated_);
  EXPECT_EQ(child_path(), path_of(L"app.exe"));
  expect_unpacked();
  auto cold = file_states();

  // The warm run is metadata only: no decoder, no write, no time touched.
  EXPECT_TRUE(launch());
  EXPECT_FALSE(stream_was_allocated_);
  EXPECT_EQ(child_path(), path_of(L"app.exe"));
  expect_unpacked();
  auto warm = file_states();
  for (const auto& [name, state] : cold) {
    SCOPED_TRACE(wide_to_utf8(name));
    EXPECT_EQ(warm[name].identity, state.identity);
    EXPECT_EQ(warm[name].last_write, state.last_write);
  }
}

TEST_F(CacheExtractTest, InterruptedUnpackKeepsCompleteFilesAndWritesTheRest) {
  load(sample_files());
  launch();
  const uint64_t old_time = 126227808000000000ull;  // 2001, stamp put back below
  std::wstring kept = path_of(L"app.exe");
  set_last_write_time(kept, stamp_last_write_time(old_time, table_checksum(files_[0].content)));
  uint64_t kept_identity = file_identity(kept);
  DeleteFileW(path_of(L"lib\\core.dll").c_str());
  DeleteFileW(path_of(L"z.txt").c_str());
  // A stale temporary file of this process (the same id as the next run) and one of another.
  std::wstring own_temporary = L"lib\\core.dll.tmp" + std::to_wstring(GetCurrentProcessId());
  write_file(path_of(own_temporary), std::string(500000, 'x'));
  std::wstring other_temporary = L"z.txt.tmp4294967295";
  write_file(path_of(other_temporary), "partial");

  EXPECT_FALSE(launch());
  // The stale temporary of this id was reused and moved into place; the other one is not ours.
  expect_unpacked({other_temporary});
  EXPECT_EQ(file_identity(kept), kept_identity);
  // Its stamp was right: an old time is not set anew.
  EXPECT_EQ(last_write_time(kept),
            stamp_last_write_time(old_time, table_checksum(files_[0].content)));
  EXPECT_TRUE(launch());
}

TEST_F(CacheExtractTest, RightContentWithChangedTimeIsRestampedNotRewritten) {
  load(sample_files());
  launch();
  std::wstring path = path_of(L"lib\\plugins\\deep\\p.dll");
  uint64_t identity = file_identity(path);
  uint64_t stamped = last_write_time(path);
  set_last_write_time(path, stamped - stamped % STAMP_MODULUS);
  auto before = file_states();

  EXPECT_FALSE(launch());
  expect_unpacked();
  EXPECT_EQ(file_identity(path), identity);
  for (const auto& [name, state] : before) {
    EXPECT_EQ(file_identity(path_of(name)), state.identity) << "nothing rewritten";
  }
  EXPECT_TRUE(launch());
  EXPECT_FALSE(stream_was_allocated_);
}

TEST_F(CacheExtractTest, ChangedContentWithSizeAndStampPutBackPassesTheProbe) {
  load(sample_files());
  launch();
  std::wstring path = path_of(L"lib\\core.dll");
  uint64_t stamped = last_write_time(path);
  std::string changed = files_[1].content;
  changed[1000] ^= 0x55;
  write_file(path, changed);
  set_last_write_time(path, stamped);
  // The probe trusts size and stamp: this is the documented price of a metadata-only check.
  EXPECT_TRUE(launch());
  EXPECT_TRUE(read_file(path) == changed);
}

TEST_F(CacheExtractTest, EntriesWithoutChecksumAreWrittenEveryTime) {
  std::vector<PayloadFile> files = sample_files();
  files[1].no_checksum = true;
  load(files);
  EXPECT_FALSE(launch());
  expect_unpacked();
  auto first = file_states();

  EXPECT_FALSE(launch()) << "an entry without checksum never passes the probe";
  EXPECT_TRUE(stream_was_allocated_);
  expect_unpacked();
  for (const auto& [name, state] : first) {
    SCOPED_TRACE(wide_to_utf8(name));
    bool rewritten = file_identity(path_of(name)) != state.identity;
    EXPECT_EQ(rewritten, name == L"lib\\core.dll");
  }
}

TEST_F(CacheExtractTest, DataBeyondTheEntriesIsNeverRead) {
  files_ = sample_files();
  std::string stream = zstd_compress(concatenated(files_) + std::string(300000, 'q'), 3);
  load(image_of(table_for(files_), stream));
  EXPECT_FALSE(launch());
  expect_unpacked();
  EXPECT_TRUE(launch());
}

TEST_F(CacheExtractTest, EmptyTableWritesNothingAndNeverHits) {
  files_.clear();
  load(image_of({}, zstd_compress("", 3)));
  EXPECT_FALSE(launch());
  EXPECT_TRUE(stream_was_allocated_);
  EXPECT_EQ(child_path(), L"");
  EXPECT_FALSE(file_exists(target_));
}

// Changes to an unpacked folder and what the probe makes of them.
struct DiskCase {
  const char* what;
  std::function<void(const std::wstring& target)> change;
  bool hit;
};

uint64_t time_of(const std::wstring& path) { return last_write_time(path); }

const DiskCase DISK_CASES[] = {
    {"nothing changed", [](const std::wstring&) {}, true},
    {"other files beside", [](const std::wstring& t) { write_file(t + L"\\extra.txt", "x"); },
     true},
    {"time moved by whole seconds",
     [](const std::wstring& t) {
       std::wstring p = t + L"\\lib\\core.dll";
       set_last_write_time(p, time_of(p) - 86400 * STAMP_MODULUS);
     },
     true},
    {"time moved by 100 ns",
     [](const std::wstring& t) {
       std::wstring p = t + L"\\lib\\core.dll";
       set_last_write_time(p, time_of(p) + 1);
     },
     false},
    {"time at an exact second",
     [](const std::wstring& t) {
       std::wstring p = t + L"\\z.txt";
       set_last_write_time(p, time_of(p) - time_of(p) % STAMP_MODULUS);
     },
     false},
    {"a byte more with the stamp kept",
     [](const std::wstring& t) {
       std::wstring p = t + L"\\data\\window.bin";
       uint64_t stamped = time_of(p);
       write_file(p, read_file(p) + "!");
       set_last_write_time(p, stamped);
     },
     false},
    {"empty file grown", [](const std::wstring& t) { write_file(t + L"\\empty.dat", "x"); }, false},
    {"file missing", [](const std::wstring& t) { DeleteFileW((t + L"\\z.txt").c_str()); }, false},
    {"directory in a file's place",
     [](const std::wstring& t) {
       DeleteFileW((t + L"\\empty.dat").c_str());
       CreateDirectoryW((t + L"\\empty.dat").c_str(), nullptr);
     },
     false},
    {"first file missing", [](const std::wstring& t) { DeleteFileW((t + L"\\app.exe").c_str()); },
     false},
    {"target folder missing", [](const std::wstring& t) { remove_tree(t); }, false},
};

TEST_F(CacheExtractTest, ProbeOnChangedFolders) {
  load(sample_files());
  for (const DiskCase& c : DISK_CASES) {
    SCOPED_TRACE(c.what);
    use_new_target();
    ASSERT_FALSE(launch());
    c.change(target_);
    EXPECT_EQ(probe_cache(payload_), c.hit);
    // Named when the image is opened, whatever the folder holds.
    EXPECT_EQ(child_path(), path_of(L"app.exe"));
  }
}

// Tables that the probe refuses although every file on disk is right.
TEST_F(CacheExtractTest, ProbeMissesOnTablesItCannotTrust) {
  std::vector<PayloadFile> files = sample_files();
  load(files);
  ASSERT_FALSE(launch());
  const std::string stream = zstd_compress(concatenated(files), 3);
  const std::vector<TableEntry> entries = entries_for(files);

  std::vector<TableEntry> aux = entries;
  aux[1].flags |= ENTRY_FLAG_AUX_STRING;
  aux[1].aux_string.assign(1, u'x');
  std::vector<TableEntry> zero = entries;
  zero.back().checksum = 0;
  std::vector<TableEntry> no_last = entries;
  no_last.back().flags = 0;
  // The long name comes after entries that all pass, so only the path's overflow can miss.
  std::vector<TableEntry> long_name = entries;
  long_name.back().flags = 0;
  TableEntry last;
  last.flags = ENTRY_FLAG_LAST;
  last.checksum = 1;
  last.name = std::u16string(4095, u'n');
  long_name.push_back(last);
  std::vector<uint8_t> trailing = serialize_table(entries);
  trailing.push_back(0);

  struct TableCase {
    const char* what;
    std::vector<uint8_t> table;
  } cases[] = {
      {"bytes after the last entry", trailing},
      {"an entry with an auxiliary string", serialize_table(aux)},
      {"an entry without checksum", serialize_table(zero)},
      {"no last entry", serialize_table(no_last)},
      {"a name too long for a target path", serialize_table(long_name)},
      {"an empty table", {}},
  };
  load(image_of(serialize_table(entries), stream));
  ASSERT_TRUE(probe_cache(payload_)) << "the unchanged table hits";
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    load(image_of(c.table, stream));
    EXPECT_FALSE(probe_cache(payload_));
  }
}

// Entries that end exactly at window and chunk borders, from the real compressor at two
// levels and from stored blocks.
TEST_F(CacheExtractTest, EntriesOnWindowBorders) {
  std::vector<PayloadFile> files = {
      {L"a.bin", sample_content(128 * 1024, 7)},
      {L"b.bin", sample_content(128 * 1024, 8)},
      {L"c.bin", sample_content(32 * 1024, 9)},
      {L"d.bin", sample_content(32 * 1024 + 1, 10)},
  };
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    use_new_target();
    files_ = files;
    std::string all = concatenated(files);
    load(image_of(table_for(files), kind == 2 ? stored_frame(all) : zstd_compress(all, kind * 19)));
    EXPECT_FALSE(launch());
    expect_unpacked();
  }
}

}  // namespace
