// The unpack's writing side, the real steps over the fake machine: the plan of an entry and a
// file put in place over whatever stands at its name, the waits for passing locks, the folder built
// aside (made, written, published, losing its rename, removed), the folders made on the way, a
// file's checksum and the mark of unflushed files. Each case checks what is left on the machine,
// and the trace where the step gives reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/image_format.h"
#include "image/image_writer.h"
#include "image/stamp.h"
#include "integrity/checksum.h"
#include "integrity/file_checksum.h"
#include "paths/directories.h"
#include "paths/paths.h"
#include "paths/template_platform.h"
#include "paths/template_platform_fake.h"
#include "paths/temporary_names.h"
#include "support/fake_file_system.h"
#include "support/host_text.h"
#include "support/trace_capture.h"
#include "unpack/payload.h"
#include "unpack/put_in_place.h"
#include "unpack/staged_folder.h"
#include "unpack/transient_lock.h"
#include "unpack/unflushed_files.h"
#include "unpack/writer_files.h"

namespace {

const Utf16Text PARENT = U16("C:\\Users\\u\\AppData\\Local\\Tool");
const Utf16Text TARGET = PARENT + U16("\\app");
const Utf16Text OUTSIDE = U16("C:\\Users\\u\\Documents");
constexpr uint64_t TICKS_PER_MS = 10000;
// Every wait for a passing lock, one after the other.
constexpr uint64_t ALL_WAITS_MS = 2032;

uint32_t crc_of(const std::string& bytes) {
  return nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
}

struct PackageFile {
  Utf16Text name;
  std::string bytes;
};

const std::vector<PackageFile> PACKAGE = {
    {U16("app.exe"), "the program"},
    {U16("lib\\a.dll"), "library a"},
    {U16("lib\\deep\\b.dll"), "library b, deeper"},
};

// One launcher's process on a fake machine, with its payload over the table of `files`.
class Launcher {
 public:
  explicit Launcher(const std::vector<PackageFile>& files = PACKAGE)
      : files_(files), fs_(world_, world_.start_process(U16("C:\\Users\\u\\Downloads\\tool.exe"))) {
    reset_fake_platform();
    world_.folder(PARENT);
    std::vector<TableEntry> entries;
    for (size_t i = 0; i < files.size(); ++i) {
      TableEntry entry;
      entry.flags = i + 1 == files.size() ? ENTRY_FLAG_LAST : 0;
      entry.checksum = crc_of(files[i].bytes);
      entry.size = files[i].bytes.size();
      entry.name.assign(files[i].name.begin(), files[i].name.end());
      entries.push_back(entry);
      longest_ = std::max(longest_, files[i].name.size());
    }
    table_ = serialize_table(entries);
    Payload& p = *payload_;
    p.file_system = &fs_;
    bounded_copy(p.target.units, WIDE_PATH_UNITS, TARGET.c_str(), TARGET.size());
    p.header = {table_.size(), 0, table_.data(), table_.data() + table_.size(),
                table_.data() + table_.size()};
    format_id_suffix(TEMPORARY_WORD, fs_.own_process_id(), p.temporary_suffix, 16);
    take_trace_lines();
  }
  ~Launcher() { std::free(payload_->target_facts.entries); }

  FakeWorld& world() { return world_; }
  FakeFileSystem& fs() { return fs_; }
  Payload& payload() { return *payload_; }
  Utf16Text path(size_t i) const { return TARGET + U16("\\") + files_[i].name; }
  Utf16Text staged() const { return TARGET + Utf16Text(payload_->temporary_suffix); }
  const PackageFile& file(size_t i) const { return files_[i]; }
  size_t files() const { return files_.size(); }

  // The package's file `i`, as the launcher leaves it: its bytes and its stamp.
  void place(const Utf16Text& folder, size_t i) {
    world_.file(folder + U16("\\") + files_[i].name, files_[i].bytes,
                stamp_last_write_time(world_.now(), crc_of(files_[i].bytes)));
  }

  // A first start's plan: every entry written, and the folder built aside where it can be.
  Failure begin_first_start(const WidePath** staged) {
    payload_->plan.writes_every_entry = true;
    payload_->plan.longest_name_units = longest_;
    return begin_staged_folder(*payload_, payload_->temporary_suffix, staged);
  }

  // The writer's files of entries [0, count), as its thread writes them between its slots.
  bool write_entries(const WidePath* staged, size_t count) {
    FileWriter& w = payload_->writer;
    w.writer_payload = payload_.get();
    w.temporary_suffix = payload_->temporary_suffix;
    w.staged_root = staged;
    TableWalk walk = begin_table_walk(payload_->header);
    TableEntryAt at;
    for (size_t i = 0; i < count && next_table_entry(&walk, &at); ++i) {
      w.current_entry = at.entry;
      join_target_path(payload_->target, at.entry.name, at.entry.name_units, &w.target_path);
      w.current_writing = true;
      w.current_restamp = false;
      const std::string& bytes = files_[i].bytes;
      w.current_crc = buffer_checksum(bytes.data(), bytes.size());
      if (!create_temporary_file(w) ||
          !write_chunk_out(w, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ||
          !finish_entry(w)) {
        discard_temporary_file(w);
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<PackageFile> files_;
  FakeWorld world_;
  FakeFileSystem fs_;
  std::unique_ptr<Payload> payload_{new Payload()};
  std::vector<uint8_t> table_;
  size_t longest_ = 0;
};

// What stands at `path`: "<absent>", "<folder>", "<link>" or a file's bytes.
std::string what_is_at(FakeWorld& world, const Utf16Text& path) {
  if (!world.exists(path)) return "<absent>";
  Utf16Text parent = path.substr(0, path.rfind(U16('\\')));
  for (const FakeEntry& entry : world.entries(parent)) {
    if (entry.path != path) continue;
    if (entry.kind == PathKind::folder) return "<folder>";
    if (entry.kind == PathKind::link) return "<link>";
    return entry.bytes;
  }
  return "<elsewhere>";
}

// ---------------------------------------------------------------------------------------------
// A written file put in place, over what stands at its name

struct PlacementCase {
  const char* name;
  // What stands at the target's name before the move; the holder's process, where one holds it.
  void (*arrange)(Launcher& l, const Utf16Text& target, FakeFileSystem& holder);
  // The holder lets go this long after the first failed move; 0 for never.
  uint64_t released_after_ms;
  Placement placement;
  uint32_t failure;
  std::string left;  // what_is_at the target after the move
  bool waited_all;   // every wait for a passing lock was spent
};

// The holder's process ends once the launcher's clock has passed `at`.
void release_at(Launcher& l, FakeFileSystem& holder, uint64_t at) {
  auto released = std::make_shared<bool>(false);
  l.fs().before_each_call([&l, &holder, at, released] {
    if (*released || l.world().now() < at) return;
    *released = true;
    l.world().end_process(holder.own_process_id());
  });
}

void hold_without_delete_sharing(FakeFileSystem& holder, const Utf16Text& path) {
  FsHandle handle{};
  FsOpen how = {FS_ACCESS_READ, FS_SHARE_READ, FsCreate::open_existing, false, false};
  ASSERT_TRUE(holder.open(path.c_str(), how, &handle).ok());
}

const PlacementCase PLACEMENT_CASES[] = {
    {"nothing there", [](Launcher&, const Utf16Text&, FakeFileSystem&) {}, 0, Placement::moved, 0,
     "new bytes", false},
    {"another file there is replaced",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem&) { l.world().file(t, "the old bytes"); },
     0, Placement::moved, 0, "new bytes", false},
    {"a link in the file's place goes as itself, what it leads to stays",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem&) {
       l.world().file(OUTSIDE + U16("\\kept.txt"), "kept outside");
       l.world().link(t, OUTSIDE + U16("\\kept.txt"), FakeLinkKind::file_symlink);
     },
     0, Placement::moved, 0, "new bytes", false},
    {"a read-only link to a file with the entry's bytes is neither accepted nor stamped",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem&) {
       l.world().file(OUTSIDE + U16("\\same.txt"), "new bytes");
       l.world().link(t, OUTSIDE + U16("\\same.txt"), FakeLinkKind::file_symlink);
       l.world().set_attributes(t, PATH_ATTRIBUTE_READ_ONLY);
     },
     0, Placement::refused, fs_error::ACCESS_DENIED, "<link>", false},
    {"a read-only file stays, after every wait",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem&) {
       l.world().file(t, "the application's own");
       l.world().set_attributes(t, PATH_ATTRIBUTE_READ_ONLY);
     },
     0, Placement::refused, fs_error::ACCESS_DENIED, "the application's own", true},
    {"a read-only file with the entry's bytes is accepted at once",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem&) {
       l.world().file(t, "new bytes");
       l.world().set_attributes(t, PATH_ATTRIBUTE_READ_ONLY);
     },
     0, Placement::accepted, 0, "new bytes", false},
    {"a folder in the file's place stays, without a wait",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem&) {
       l.world().file(t + U16("\\inner.txt"), "inside");
     },
     0, Placement::refused, fs_error::ACCESS_DENIED, "<folder>", false},
    {"a file held open stays, after every wait",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem& holder) {
       l.world().file(t, "held by the application");
       hold_without_delete_sharing(holder, t);
     },
     0, Placement::refused, fs_error::ACCESS_DENIED, "held by the application", true},
    {"a file held open with the entry's bytes is accepted",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem& holder) {
       l.world().file(t, "new bytes");
       hold_without_delete_sharing(holder, t);
     },
     0, Placement::accepted, 0, "new bytes", false},
    {"a passing lock that clears: the file moves in",
     [](Launcher& l, const Utf16Text& t, FakeFileSystem& holder) {
       l.world().file(t, "held for a moment");
       hold_without_delete_sharing(holder, t);
     },
     100, Placement::moved, 0, "new bytes", false},
};

class PutInPlace : public testing::TestWithParam<PlacementCase> {};

TEST_P(PutInPlace, OverWhatStandsAtTheName) {
  const PlacementCase& c = GetParam();
  Launcher l;
  Utf16Text target = l.path(0);
  Utf16Text temporary = target + U16(".tmp77");
  l.world().file(temporary, "new bytes");
  FakeFileSystem holder(l.world(), l.world().start_process(TARGET + U16("\\app.exe")));
  c.arrange(l, target, holder);
  auto outside_time = [&l] {
    for (const FakeEntry& entry : l.world().entries(OUTSIDE)) return entry.last_write;
    return uint64_t{0};
  };
  uint64_t outside_before = outside_time();
  uint64_t start = l.world().now();
  if (c.released_after_ms != 0) release_at(l, holder, start + c.released_after_ms * TICKS_PER_MS);
  FsStatus failure = FS_OK;
  Placement placement =
      move_into_place(l.fs(), temporary.c_str(), target.c_str(), crc_of("new bytes"), &failure);
  EXPECT_EQ(placement, c.placement);
  EXPECT_EQ(failure.error, c.failure);
  EXPECT_EQ(what_is_at(l.world(), target), c.left);
  EXPECT_FALSE(l.world().exists(temporary)) << "the temporary file goes either way";
  EXPECT_EQ(l.world().bytes(OUTSIDE + U16("\\kept.txt")),
            l.world().exists(OUTSIDE + U16("\\kept.txt")) ? "kept outside" : "");
  EXPECT_EQ(outside_time(), outside_before) << "nothing outside is touched";
  uint64_t waited_ms = (l.world().now() - start) / TICKS_PER_MS;
  if (c.waited_all) {
    EXPECT_GE(waited_ms, ALL_WAITS_MS);
  } else {
    EXPECT_LT(waited_ms, ALL_WAITS_MS);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PutInPlace, testing::ValuesIn(PLACEMENT_CASES),
                         [](const testing::TestParamInfo<PlacementCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST(StampFile, SetsTheEntrysStampAndLeavesTheBytes) {
  Launcher l;
  l.world().file(l.path(0), "the program");
  stamp_file(l.fs(), l.path(0).c_str(), crc_of("the program"));
  for (const FakeEntry& entry : l.world().entries(TARGET)) {
    if (entry.path != l.path(0)) continue;
    EXPECT_TRUE(stamp_matches(entry.last_write, crc_of("the program")));
    EXPECT_EQ(entry.bytes, "the program");
  }
  // Nothing to stamp: nothing made.
  stamp_file(l.fs(), l.path(1).c_str(), crc_of("library a"));
  EXPECT_FALSE(l.world().exists(l.path(1)));
}

// ---------------------------------------------------------------------------------------------
// Deleting with the waits for passing locks

TEST(DeleteWithRetry, WaitsOutOnlyWhatPasses) {
  Launcher l;
  Utf16Text file = TARGET + U16("\\a.txt.tmp77");
  l.world().folder(TARGET);
  EXPECT_TRUE(delete_with_retry(l.fs(), file.c_str()).ok()) << "nothing there is as good as gone";

  l.world().file(file, "temporary");
  FakeFileSystem holder(l.world(), l.world().start_process(TARGET + U16("\\app.exe")));
  hold_without_delete_sharing(holder, file);
  uint64_t start = l.world().now();
  EXPECT_EQ(delete_with_retry(l.fs(), file.c_str()).error, fs_error::SHARING_VIOLATION);
  EXPECT_GE((l.world().now() - start) / TICKS_PER_MS, ALL_WAITS_MS);
  EXPECT_EQ(l.world().bytes(file), "temporary");

  // The holder ends during the waits: the file goes.
  release_at(l, holder, l.world().now() + 50 * TICKS_PER_MS);
  EXPECT_TRUE(delete_with_retry(l.fs(), file.c_str()).ok());
  EXPECT_FALSE(l.world().exists(file));

  // A folder at the name is not a passing lock.
  Utf16Text folder = TARGET + U16("\\b.txt.tmp77");
  l.world().folder(folder);
  start = l.world().now();
  EXPECT_EQ(delete_with_retry(l.fs(), folder.c_str()).error, fs_error::ACCESS_DENIED);
  EXPECT_LT((l.world().now() - start) / TICKS_PER_MS, 16u);
  EXPECT_EQ(what_is_at(l.world(), folder), "<folder>");
}

// ---------------------------------------------------------------------------------------------
// The folders made on the way

TEST(EnsureParentDirectories, MakesEachFolderOnceAndNothingThroughAFile) {
  Launcher l;
  Payload& p = l.payload();
  Failure failure;
  Utf16Text file = TARGET + U16("\\a\\b\\c.txt");
  EXPECT_TRUE(ensure_parent_directories(l.fs(), p.directories, file.c_str(), &failure));
  EXPECT_FALSE(failed(failure));
  EXPECT_EQ(what_is_at(l.world(), TARGET + U16("\\a\\b")), "<folder>");
  uint64_t calls = l.fs().calls();
  EXPECT_TRUE(ensure_parent_directories(l.fs(), p.directories, file.c_str(), &failure));
  EXPECT_EQ(l.fs().calls(), calls) << "a folder made once is known for the launch";

  l.world().file(TARGET + U16("\\f"), "a file on the way");
  EXPECT_FALSE(ensure_parent_directories(l.fs(), p.directories, (TARGET + U16("\\f\\g\\h")).c_str(),
                                         &failure));
  EXPECT_FALSE(failed(failure)) << "a file on the way does not end the launch";
  EXPECT_EQ(l.world().bytes(TARGET + U16("\\f")), "a file on the way");
}

TEST(EnsureParentDirectories, NoProfileFolderEndsTheLaunch) {
  Launcher l;
  fake_platform.known_folders.clear();
  Failure failure;
  EXPECT_FALSE(ensure_parent_directories(l.fs(), l.payload().directories,
                                         (TARGET + U16("\\a.txt")).c_str(), &failure));
  EXPECT_EQ(failure.kind, FailureKind::expand_spec);
  EXPECT_EQ(Utf16Text(failure.text), U16("{HOME}"));
  EXPECT_FALSE(l.world().exists(TARGET));
}

// ---------------------------------------------------------------------------------------------
// The plan of an entry, over what stands at its name

struct PlanCase {
  const char* name;
  void (*arrange)(Launcher& l, const Utf16Text& target);
  bool full_check;
  EntryDecision decision;
};

const PlanCase PLAN_CASES[] = {
    {"nothing there is written", [](Launcher&, const Utf16Text&) {}, false, EntryDecision::write},
    {"the package's file with its stamp is kept",
     [](Launcher& l, const Utf16Text&) { l.place(TARGET, 0); }, false, EntryDecision::keep},
    {"the package's bytes under another time are stamped again",
     [](Launcher& l, const Utf16Text& t) { l.world().file(t, "the program"); }, false,
     EntryDecision::restamp},
    {"other bytes are written",
     [](Launcher& l, const Utf16Text& t) { l.world().file(t, "other bytes"); }, false,
     EntryDecision::write},
    {"a full check keeps the package's file with its stamp",
     [](Launcher& l, const Utf16Text&) { l.place(TARGET, 0); }, true, EntryDecision::keep},
    {"a full check writes other bytes under the package's size and stamp",
     [](Launcher& l, const Utf16Text& t) {
       l.world().file(t, std::string(l.file(0).bytes.size(), '\0'),
                      stamp_last_write_time(l.world().now(), crc_of(l.file(0).bytes)));
     },
     true, EntryDecision::write},
    {"a link to a copy of the package's file is written over, not stamped through",
     [](Launcher& l, const Utf16Text& t) {
       l.world().file(OUTSIDE + U16("\\copy.exe"), "the program");
       l.world().link(t, OUTSIDE + U16("\\copy.exe"), FakeLinkKind::file_symlink);
     },
     false, EntryDecision::write},
    {"a folder in the file's place is written over",
     [](Launcher& l, const Utf16Text& t) { l.world().folder(t); }, false, EntryDecision::write},
};

class PlanOfAnEntry : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanOfAnEntry, OverWhatStandsAtTheName) {
  const PlanCase& c = GetParam();
  Launcher l;
  l.world().folder(TARGET);
  c.arrange(l, l.path(0));
  Payload& p = l.payload();
  p.full_check = c.full_check;
  ASSERT_FALSE(failed(plan_extraction(&p)));
  ASSERT_EQ(p.plan.entries, l.files());
  EXPECT_EQ(p.plan.decisions[0], c.decision);
  EXPECT_FALSE(p.plan.writes_every_entry && c.decision != EntryDecision::write);
  free_extraction_plan(&p.plan);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanOfAnEntry, testing::ValuesIn(PLAN_CASES),
                         [](const testing::TestParamInfo<PlanCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// ---------------------------------------------------------------------------------------------
// A file's checksum

TEST(FileChecksum, ReadsTheContentOrNothing) {
  Launcher l;
  l.world().file(TARGET + U16("\\digits"), "123456789");
  l.world().file(TARGET + U16("\\empty"), "");
  l.world().folder(TARGET + U16("\\folder"));
  EXPECT_EQ(file_checksum(l.fs(), (TARGET + U16("\\digits")).c_str()), 0xCBF43926u);
  EXPECT_EQ(file_checksum(l.fs(), (TARGET + U16("\\empty")).c_str()), 1u);
  EXPECT_EQ(file_checksum(l.fs(), (TARGET + U16("\\missing")).c_str()), 0u);
  EXPECT_EQ(file_checksum(l.fs(), (TARGET + U16("\\folder")).c_str()), 0u);
  FakeFileSystem holder(l.world(), l.world().start_process(TARGET + U16("\\app.exe")));
  FsHandle handle{};
  FsOpen exclusive = {FS_ACCESS_WRITE, 0, FsCreate::open_existing, false, false};
  ASSERT_TRUE(holder.open((TARGET + U16("\\digits")).c_str(), exclusive, &handle).ok());
  EXPECT_EQ(file_checksum(l.fs(), (TARGET + U16("\\digits")).c_str()), 0u);
  EXPECT_EQ(l.world().open_handles(), 1u) << "every handle of its own is closed";
}

// ---------------------------------------------------------------------------------------------
// The folder built aside

TEST(StagedFolder, BuiltWrittenAndPublishedWhole) {
  Launcher l;
  const WidePath* staged = nullptr;
  ASSERT_FALSE(failed(l.begin_first_start(&staged)));
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(Utf16Text(staged->units), l.staged());
  EXPECT_EQ(what_is_at(l.world(), l.staged()), "<folder>");
  ASSERT_TRUE(l.write_entries(staged, l.files()));
  EXPECT_FALSE(l.world().exists(TARGET)) << "nothing goes into the target before the rename";
  EXPECT_FALSE(failed(publish_staged_folder(l.payload(), l.files())));
  for (size_t i = 0; i < l.files(); ++i) {
    EXPECT_EQ(what_is_at(l.world(), l.path(i)), l.file(i).bytes) << narrow(l.path(i));
  }
  EXPECT_FALSE(l.world().exists(l.staged()));
  EXPECT_EQ(take_trace_lines(), std::vector<std::string>{"extract: built aside and published "
                                                         "'C:\\Users\\u\\AppData\\Local\\Tool\\"
                                                         "app'"});
  EXPECT_EQ(l.payload().writer.files_written, l.files());
}

TEST(StagedFolder, NotBuiltWhereTheTargetStandsOrTheNameIsTaken) {
  {
    Launcher l;
    l.world().folder(TARGET);
    const WidePath* staged = nullptr;
    ASSERT_FALSE(failed(l.begin_first_start(&staged)));
    EXPECT_EQ(staged, nullptr);
    EXPECT_TRUE(take_trace_lines().empty()) << "a target that stands is no first start";
  }
  {
    // A stopped launcher's folder of the same name is not ours to fill, nor to empty.
    Launcher l;
    l.world().file(l.staged() + U16("\\app.exe"), "a stopped launcher's");
    const WidePath* staged = nullptr;
    ASSERT_FALSE(failed(l.begin_first_start(&staged)));
    EXPECT_EQ(staged, nullptr);
    EXPECT_EQ(take_trace_lines(),
              std::vector<std::string>{"extract: not built aside "
                                       "'C:\\Users\\u\\AppData\\Local\\Tool\\app': the folder "
                                       "beside it cannot be made"});
    EXPECT_EQ(l.world().bytes(l.staged() + U16("\\app.exe")), "a stopped launcher's");
  }
}

// Another launcher published the target between the writes and the rename.
TEST(StagedFolder, LosingTheRenameToACompleteTargetUsesIt) {
  Launcher l;
  const WidePath* staged = nullptr;
  ASSERT_FALSE(failed(l.begin_first_start(&staged)));
  ASSERT_TRUE(l.write_entries(staged, l.files()));
  for (size_t i = 0; i < l.files(); ++i) l.place(TARGET, i);
  l.world().file(TARGET + U16("\\user\\notes.txt"), "the application's own");
  EXPECT_FALSE(failed(publish_staged_folder(l.payload(), l.files())));
  EXPECT_EQ(take_trace_lines(),
            std::vector<std::string>{"extract: built aside, but another launcher published "
                                     "'C:\\Users\\u\\AppData\\Local\\Tool\\app': its files are "
                                     "complete and used as they are"});
  EXPECT_FALSE(l.world().exists(l.staged()));
  EXPECT_EQ(l.world().bytes(TARGET + U16("\\user\\notes.txt")), "the application's own");
}

TEST(StagedFolder, LosingTheRenameToAnIncompleteTargetMovesEachFileIn) {
  Launcher l;
  const WidePath* staged = nullptr;
  ASSERT_FALSE(failed(l.begin_first_start(&staged)));
  ASSERT_TRUE(l.write_entries(staged, l.files()));
  // Theirs has the program only, and a file of the application's own named like none of ours.
  l.place(TARGET, 0);
  l.world().file(TARGET + U16("\\lib\\mine.dll"), "the application's own");
  EXPECT_FALSE(failed(publish_staged_folder(l.payload(), l.files())));
  EXPECT_EQ(take_trace_lines(),
            std::vector<std::string>{"extract: built aside, but another launcher published "
                                     "'C:\\Users\\u\\AppData\\Local\\Tool\\app': each staged "
                                     "file moved into place"});
  for (size_t i = 0; i < l.files(); ++i) {
    EXPECT_EQ(what_is_at(l.world(), l.path(i)), l.file(i).bytes) << narrow(l.path(i));
  }
  EXPECT_EQ(l.world().bytes(TARGET + U16("\\lib\\mine.dll")), "the application's own");
  EXPECT_FALSE(l.world().exists(l.staged()));
}

// What cannot go in by the per-file rule fails as it would there, and what is not ours stays.
TEST(StagedFolder, AFolderInAFilesPlaceInTheirTargetFailsAsTheOneByOneRuleDoes) {
  Launcher l;
  const WidePath* staged = nullptr;
  ASSERT_FALSE(failed(l.begin_first_start(&staged)));
  ASSERT_TRUE(l.write_entries(staged, l.files()));
  l.world().file(l.path(1) + U16("\\inner.txt"), "the application's own");
  Failure failure = publish_staged_folder(l.payload(), l.files());
  EXPECT_EQ(failure.kind, FailureKind::open_for_writing);
  EXPECT_EQ(failure.code, fs_error::ACCESS_DENIED);
  EXPECT_EQ(Utf16Text(failure.text), l.path(1));
  EXPECT_EQ(l.world().bytes(l.path(1) + U16("\\inner.txt")), "the application's own");
  EXPECT_EQ(what_is_at(l.world(), l.path(0)), l.file(0).bytes);
  EXPECT_FALSE(l.world().exists(l.staged() + U16("\\app.exe")));
}

TEST(StagedFolder, AfterAFailureWhatWasCompletedIsPublished) {
  Launcher l;
  const WidePath* staged = nullptr;
  ASSERT_FALSE(failed(l.begin_first_start(&staged)));
  ASSERT_TRUE(l.write_entries(staged, 2));
  publish_staged_folder_after_failure(l.payload(), 2);
  EXPECT_EQ(take_trace_lines(),
            std::vector<std::string>{"extract: built aside and published "
                                     "'C:\\Users\\u\\AppData\\Local\\Tool\\app': what was "
                                     "completed before the unpack stopped"});
  EXPECT_EQ(what_is_at(l.world(), l.path(0)), l.file(0).bytes);
  EXPECT_EQ(what_is_at(l.world(), l.path(2)), "<absent>");
}

// The clean-up removes a stopped launcher's staged folder on its own thread while the main
// thread builds its own aside, both through the launch's one file system.
TEST(StagedFolder, RemovedOnTheCleanUpsThreadWhileTheMainThreadWrites) {
  // Enough files that the two threads' calls meet.
  std::vector<PackageFile> many;
  for (int i = 0; i < 400; ++i) {
    std::string digits = std::to_string(i);
    many.push_back({U16("lib\\") + Utf16Text(digits.begin(), digits.end()) + U16(".dll"),
                    "library " + digits});
  }
  Launcher l(many);
  Utf16Text stale = TARGET + U16(".tmp903148");
  for (size_t i = 0; i < l.files(); ++i) l.place(stale, i);
  WidePath folder;
  bounded_copy(folder.units, WIDE_PATH_UNITS, stale.c_str(), stale.size());
  bool removed = false;
  std::thread clean_up([&] { removed = remove_staged_folder(l.fs(), l.payload().header, folder); });
  const WidePath* staged = nullptr;
  bool written = !failed(l.begin_first_start(&staged)) && staged != nullptr &&
                 l.write_entries(staged, l.files()) &&
                 !failed(publish_staged_folder(l.payload(), l.files()));
  clean_up.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(l.world().exists(stale));
  for (size_t i = 0; i < l.files(); ++i) {
    EXPECT_EQ(what_is_at(l.world(), l.path(i)), l.file(i).bytes) << narrow(l.path(i));
  }
}

// The removal of a staged folder: only the table's files go, and only where they stand in it.
struct RemovalCase {
  const char* name;
  void (*arrange)(Launcher& l, const Utf16Text& staged);
  bool removed;                 // the folder itself went
  std::vector<Utf16Text> kept;  // below the staged folder, or outside
  std::vector<Utf16Text> gone;  // the table's files that went
};

const RemovalCase REMOVAL_CASES[] = {
    {"the table's files only: all of it goes",
     [](Launcher& l, const Utf16Text& s) {
       for (size_t i = 0; i < l.files(); ++i) l.place(s, i);
     },
     true,
     {},
     {U16("app.exe"), U16("lib\\a.dll"), U16("lib\\deep\\b.dll")}},
    {"a file of the user's stays, and the folders that hold it",
     [](Launcher& l, const Utf16Text& s) {
       for (size_t i = 0; i < l.files(); ++i) l.place(s, i);
       l.world().file(s + U16("\\lib\\mine.txt"), "the user's");
     },
     false,
     {U16("lib\\mine.txt")},
     {U16("app.exe"), U16("lib\\a.dll"), U16("lib\\deep\\b.dll")}},
    {"a link in a file's place stays, and what it leads to",
     [](Launcher& l, const Utf16Text& s) {
       l.place(s, 0);
       l.world().file(OUTSIDE + U16("\\a.dll"), "the user's, outside");
       l.world().link(s + U16("\\lib\\a.dll"), OUTSIDE + U16("\\a.dll"),
                      FakeLinkKind::file_symlink);
     },
     false,
     {U16("lib\\a.dll"), OUTSIDE + U16("\\a.dll")},
     {U16("app.exe")}},
    {"a junction in a folder's place: nothing through it goes",
     [](Launcher& l, const Utf16Text& s) {
       l.place(s, 0);
       l.place(OUTSIDE, 1);
       l.world().link(s + U16("\\lib"), OUTSIDE + U16("\\lib"), FakeLinkKind::junction);
     },
     false,
     {U16("lib"), OUTSIDE + U16("\\lib\\a.dll")},
     {U16("app.exe")}},
    {"a folder in a file's place stays",
     [](Launcher& l, const Utf16Text& s) {
       l.place(s, 0);
       l.world().file(s + U16("\\lib\\a.dll\\inner.txt"), "the user's");
     },
     false,
     {U16("lib\\a.dll\\inner.txt")},
     {U16("app.exe")}},
    {"a read-only file of the table's stays",
     [](Launcher& l, const Utf16Text& s) {
       l.place(s, 0);
       l.world().set_attributes(s + U16("\\app.exe"), PATH_ATTRIBUTE_READ_ONLY);
     },
     false,
     {U16("app.exe")},
     {}},
};

class StagedRemovalTest : public testing::TestWithParam<RemovalCase> {};

TEST_P(StagedRemovalTest, OnlyTheTablesFilesInPlace) {
  const RemovalCase& c = GetParam();
  Launcher l;
  Utf16Text staged = l.staged();
  l.world().folder(staged);
  c.arrange(l, staged);
  WidePath folder;
  bounded_copy(folder.units, WIDE_PATH_UNITS, staged.c_str(), staged.size());
  EXPECT_EQ(remove_staged_folder(l.fs(), l.payload().header, folder), c.removed);
  EXPECT_EQ(l.world().exists(staged), !c.removed);
  for (const Utf16Text& kept : c.kept) {
    Utf16Text path = kept.compare(0, 2, U16("C:")) == 0 ? kept : staged + U16("\\") + kept;
    EXPECT_TRUE(l.world().exists(path)) << "kept: " << narrow(path);
  }
  for (const Utf16Text& name : c.gone) {
    EXPECT_FALSE(l.world().exists(staged + U16("\\") + name)) << "removed: " << narrow(name);
  }
  EXPECT_EQ(l.world().open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagedRemovalTest, testing::ValuesIn(REMOVAL_CASES),
                         [](const testing::TestParamInfo<RemovalCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// A staged folder that is a link, or a file, is never emptied.
TEST(StagedFolder, ALinkInTheStagedFoldersPlaceIsNotFollowed) {
  Launcher l;
  for (size_t i = 0; i < l.files(); ++i) l.place(OUTSIDE + U16("\\copy"), i);
  l.world().link(l.staged(), OUTSIDE + U16("\\copy"), FakeLinkKind::junction);
  WidePath folder;
  bounded_copy(folder.units, WIDE_PATH_UNITS, l.staged().c_str(), l.staged().size());
  EXPECT_FALSE(remove_staged_folder(l.fs(), l.payload().header, folder));
  for (size_t i = 0; i < l.files(); ++i) {
    EXPECT_EQ(l.world().bytes(OUTSIDE + U16("\\copy\\") + l.file(i).name), l.file(i).bytes);
  }
  EXPECT_EQ(what_is_at(l.world(), l.staged()), "<link>");
}

// ---------------------------------------------------------------------------------------------
// The mark of unflushed files

Utf16Text mark_path() { return TARGET + U16("\\") + FLUSH_MARKER_NAME_WIDE; }

TEST(UnflushedFiles, LeftAfterWritingSettledAMinuteLater) {
  Launcher l;
  l.world().folder(TARGET);
  EXPECT_FALSE(settle_flush_marker_before_probe(l.payload())) << "no mark: nothing to check";
  leave_flush_marker(l.payload());
  EXPECT_TRUE(l.payload().flush_mark.standing);
  EXPECT_TRUE(l.world().exists(mark_path()));
  for (const FakeEntry& entry : l.world().entries(TARGET)) {
    EXPECT_EQ(entry.path, mark_path()) << "nothing left under a temporary name";
  }
  settle_flush_marker_at_exit(l.payload());
  EXPECT_TRUE(l.world().exists(mark_path())) << "written a moment ago: it stays";
  l.world().advance(61 * 1000 * TICKS_PER_MS);
  settle_flush_marker_at_exit(l.payload());
  EXPECT_FALSE(l.world().exists(mark_path()));
  EXPECT_FALSE(l.payload().flush_mark.standing);
}

TEST(UnflushedFiles, AMarkOfAnEarlierBootOrDamagedChecksEveryFile) {
  {
    Launcher l;
    l.world().folder(TARGET);
    leave_flush_marker(l.payload());
    l.world().reboot();
    EXPECT_TRUE(settle_flush_marker_before_probe(l.payload()));
    EXPECT_TRUE(l.world().exists(mark_path())) << "it goes only after the check";
    remove_flush_marker(l.payload());
    EXPECT_FALSE(l.world().exists(mark_path()));
  }
  {
    Launcher l;
    l.world().file(mark_path(), "not a mark");
    EXPECT_TRUE(settle_flush_marker_before_probe(l.payload()));
    EXPECT_EQ(l.world().bytes(mark_path()), "not a mark");
  }
}

// The writer leaves the mark before its first move into a folder that stands, so that a start
// that fails (or is killed, or loses the power) after placing files leaves it with them.
TEST(UnflushedFiles, LeftBeforeTheFirstFileIsPlacedAndStaysAfterAFailure) {
  {
    Launcher l;
    l.world().folder(TARGET);
    // A folder of the application's where the second file goes: the writer fails there.
    l.world().file(l.path(1) + U16("\\inner.txt"), "the application's own");
    EXPECT_FALSE(settle_flush_marker_before_probe(l.payload()));
    EXPECT_FALSE(l.write_entries(nullptr, l.files()));
    EXPECT_EQ(what_is_at(l.world(), l.path(0)), l.file(0).bytes);
    EXPECT_TRUE(l.world().exists(mark_path()));
    l.world().reboot();
    EXPECT_TRUE(settle_flush_marker_before_probe(l.payload()))
        << "the next boot checks every file the failed start placed";
  }
  {
    // A file where the first file's folder goes: the writer fails before any move.
    Launcher l({{U16("lib\\a.dll"), "library a"}});
    l.world().file(TARGET + U16("\\lib"), "the application's own");
    EXPECT_FALSE(l.write_entries(nullptr, l.files()));
    EXPECT_FALSE(l.world().exists(mark_path())) << "nothing placed, nothing marked";
  }
}

// Built aside, the folder gets the mark once published, after a failure too, and never before.
TEST(UnflushedFiles, LeftInAFolderBuiltAsideOncePublished) {
  for (bool theirs_first : {false, true}) {
    Launcher l;
    const WidePath* staged = nullptr;
    ASSERT_FALSE(failed(l.begin_first_start(&staged)));
    ASSERT_NE(staged, nullptr);
    ASSERT_TRUE(l.write_entries(staged, 2));
    EXPECT_FALSE(l.world().exists(TARGET));
    EXPECT_FALSE(l.world().exists(l.staged() + U16("\\") + FLUSH_MARKER_NAME_WIDE));
    // Another launcher published the program only: each staged file is moved in.
    if (theirs_first) l.place(TARGET, 0);
    publish_staged_folder_after_failure(l.payload(), 2);
    EXPECT_EQ(what_is_at(l.world(), l.path(1)), l.file(1).bytes);
    EXPECT_TRUE(l.world().exists(mark_path())) << (theirs_first ? "moved in" : "renamed");
  }
}

// A mark that asks for every file to be checked stays as it is until the check is done: one
// of this boot in its place would let the next start trust what the check had not reached.
TEST(UnflushedFiles, AMarkAskingForAFullCheckIsNotReplacedBeforeTheCheck) {
  for (bool damaged : {false, true}) {
    Launcher l;
    l.world().folder(TARGET);
    if (damaged) {
      l.world().file(mark_path(), "not a mark");
    } else {
      leave_flush_marker(l.payload());
      l.world().reboot();
    }
    std::string before = l.world().bytes(mark_path());
    EXPECT_TRUE(settle_flush_marker_before_probe(l.payload()));
    ASSERT_TRUE(l.write_entries(nullptr, l.files()));
    EXPECT_EQ(l.world().bytes(mark_path()), before);
    leave_flush_marker(l.payload());
    EXPECT_NE(l.world().bytes(mark_path()), before) << "the unpack's own mark, once it is done";
  }
}

TEST(UnflushedFiles, AMarkOfThisBootHoldsUntilItSettles) {
  Launcher l;
  l.world().folder(TARGET);
  leave_flush_marker(l.payload());
  l.payload().flush_mark.standing = false;
  EXPECT_FALSE(settle_flush_marker_before_probe(l.payload()));
  EXPECT_TRUE(l.payload().flush_mark.standing);
  l.world().advance(61 * 1000 * TICKS_PER_MS);
  l.payload().flush_mark.standing = false;
  EXPECT_FALSE(settle_flush_marker_before_probe(l.payload()));
  EXPECT_FALSE(l.world().exists(mark_path())) << "settled: removed before the probe";
}

}  // namespace
