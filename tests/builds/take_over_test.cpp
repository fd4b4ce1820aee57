// The real take-over over the fake machine: a launcher of a new build holds its folder, and on
// its first start takes the previous build's folder over (or takes its own back from a removal
// name), only where nothing runs from it and no file of the application's own stands where the
// new build puts one. Each case arranges the folders, runs hold_build_folder as the launcher
// does, and checks what stands where afterwards and the "update:" lines that say why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "builds/build_record.h"
#include "image/descriptor.h"
#include "image/stamp.h"
#include "integrity/checksum.h"
#include "support/fake_file_system.h"
#include "support/host_text.h"
#include "support/trace_capture.h"
#include "unpack/payload.h"

namespace {

const std::string PARENT = "C:\\Users\\u\\AppData\\Local\\Tool";
const std::string PREVIOUS = PARENT + "\\app-0000000000000101";
const std::string TARGET = PARENT + "\\app-0000000000000202";
const std::string OUTSIDE = "C:\\Users\\u\\Documents";
const Utf16Text APPLICATION = U16("zorbik.tool");
const Utf16Text LAUNCHER_IMAGE = U16("C:\\Users\\u\\Downloads\\tool.exe");

struct PackageFile {
  std::string name;
  std::string bytes;
  uint32_t checksum() const {
    return nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
  }
};

const std::vector<PackageFile> PREVIOUS_FILES = {{"app.exe", "the program, first build"},
                                                 {"lib\\same.dll", "the same in every build"},
                                                 {"lib\\old.dll", "only in the first build"},
                                                 {"readme.txt", "read me"}};
const std::vector<PackageFile> NEW_FILES = {{"app.exe", "the program, second build!"},
                                            {"lib\\same.dll", "the same in every build"},
                                            {"lib\\new.dll", "new in the second build"},
                                            {"readme.txt", "read me"}};

void put_u32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The image's table of `files`, as the packing tool writes it.
std::vector<uint8_t> table_of(const std::vector<PackageFile>& files) {
  std::vector<uint8_t> table;
  for (size_t i = 0; i < files.size(); ++i) {
    put_u32(&table, i + 1 == files.size() ? ENTRY_FLAG_LAST : 0);
    put_u32(&table, files[i].checksum());
    uint64_t size = files[i].bytes.size();
    put_u32(&table, static_cast<uint32_t>(size));
    put_u32(&table, static_cast<uint32_t>(size >> 32));
    std::vector<uint8_t> name = stored(wide(files[i].name));
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
    table.push_back(0);
  }
  return table;
}

// A record as a launcher of build `build` leaves it, for the files with their times.
std::string record_of(const Utf16Text& application, uint64_t build,
                      const std::vector<std::pair<std::string, uint64_t>>& files,
                      const std::vector<PackageFile>& sizes) {
  std::vector<RecordedFile> recorded;
  for (size_t i = 0; i < files.size(); ++i)
    recorded.push_back({wide(files[i].first), sizes[i].bytes.size(), files[i].second});
  std::vector<uint8_t> bytes = record_bytes(application, build, recorded);
  return std::string(bytes.begin(), bytes.end());
}

Utf16Text mark_name(FolderMark kind, const std::string& folder) {
  Utf16Text path = wide(folder);
  Utf16 name[FOLDER_MARK_UNITS];
  folder_mark_name(kind, path.c_str(), path.size(), name, FOLDER_MARK_UNITS);
  return Utf16Text(name);
}

std::string removal_name(uint32_t remover) {
  Utf16 suffix[32];
  format_id_suffix(REMOVAL_WORD, remover, suffix, 32);
  return TARGET + narrow(Utf16Text(suffix));
}

// One launcher of a build, a process of its own over the machine.
class Launcher {
 public:
  Launcher(FakeWorld& world, const std::string& target, const std::vector<PackageFile>& files,
           uint32_t options = DESCRIPTOR_OPTION_BUILD_FOLDER)
      : id_(world.start_process(LAUNCHER_IMAGE)),
        fs_(world, id_),
        table_(table_of(files)),
        settings_(new PayloadDescriptor()),
        payload_(new Payload()),
        folders_(new BuildFolders()),
        hold_(new BuildFolderHold()) {
    settings_->options = options;
    std::copy(APPLICATION.begin(), APPLICATION.end(), settings_->application_id);
    payload_->file_system = &fs_;
    Utf16Text path = wide(target);
    std::copy(path.begin(), path.end(), payload_->target.units);
    PayloadHeader& header = payload_->header;
    header.table_size = table_.size();
    header.table_start = table_.data();
    header.table_end = header.stream_start = table_.data() + table_.size();
  }
  ~Launcher() { std::free(payload_->target_facts.entries); }

  void hold() { hold_build_folder(folders_.get(), hold_.get(), *settings_, *payload_); }
  void hold_published() { hold_published_build_folder(*folders_, hold_.get()); }
  FakeFileSystem& fs() { return fs_; }
  const BuildFolderHold& held() const { return *hold_; }
  uint32_t id() const { return id_; }

 private:
  uint32_t id_;
  FakeFileSystem fs_;
  std::vector<uint8_t> table_;
  std::unique_ptr<PayloadDescriptor> settings_;
  std::unique_ptr<Payload> payload_;
  std::unique_ptr<BuildFolders> folders_;
  std::unique_ptr<BuildFolderHold> hold_;
};

// What stands below a folder: paths relative to it, with a file's bytes or a link's target.
std::map<std::string, std::string> contents(const FakeWorld& world, const std::string& folder) {
  std::map<std::string, std::string> found;
  if (!world.exists(wide(folder))) return found;
  for (const FakeEntry& entry : world.entries(wide(folder))) {
    // Below a link in the folder's place, the paths are where the link leads.
    std::string path = narrow(entry.path);
    std::string relative = path.compare(0, folder.size() + 1, folder + "\\") == 0
                               ? path.substr(folder.size() + 1)
                               : path;
    switch (entry.kind) {
      case PathKind::file:
        found[relative] = "file: " + entry.bytes;
        break;
      case PathKind::link:
        found[relative] = "link to " + narrow(entry.link_target);
        break;
      default:
        found[relative] = "folder";
        break;
    }
  }
  return found;
}

// The machine with the previous build's folder as its launcher left it: every file with the
// time its record gives.
struct Machine {
  FakeWorld world;
  uint32_t other_id = world.start_process(U16("C:\\Windows\\explorer.exe"));
  // What other processes of the machine do: hold marks and files.
  FakeFileSystem other{world, other_id};

  Machine() {
    world.folder(wide(PARENT));
    world.folder(wide(OUTSIDE));
    std::vector<std::pair<std::string, uint64_t>> recorded;
    for (const PackageFile& file : PREVIOUS_FILES) {
      uint64_t time = stamp_last_write_time(world.now(), file.checksum());
      world.file(wide(PREVIOUS + "\\" + file.name), file.bytes, time);
      recorded.emplace_back(file.name, time);
    }
    world.file(wide(PREVIOUS + "\\" + RECORD_FILE_NAME_TEXT),
               record_of(APPLICATION, 0x101, recorded, PREVIOUS_FILES));
    world.advance(50000000);
  }

  void hold_mark(FolderMark kind, const std::string& folder, bool owned) {
    FsMark mark;
    bool existed = false;
    ASSERT_TRUE(other.create_mark(mark_name(kind, folder).c_str(), owned, &mark, &existed).ok());
  }
  uint64_t recorded_time(const std::string& name) const {
    for (const FakeEntry& entry : world.entries(wide(PREVIOUS))) {
      if (narrow(entry.path) == PREVIOUS + "\\" + name) return entry.last_write;
    }
    return 0;
  }
};

std::string line(const std::string& what, const std::string& path, const char* why = nullptr) {
  return "update: " + what + " '" + path + "'" + (why != nullptr ? std::string(": ") + why : "");
}

const char* const NOT_THE_PACKAGES =
    "a file there is not the package's, or cannot be read, where this build puts one";

enum class Outcome {
  taken_over,  // the previous folder is this build's now, whole
  left,        // the previous folder stands as it was, and this build's is not there
  taken_back,  // this build's folder is back from its removal name, whole
};

struct FolderCase {
  const char* name;
  std::function<void(Machine&)> arrange;
  Outcome outcome;
  std::vector<std::string> trace;
  uint32_t options = DESCRIPTOR_OPTION_BUILD_FOLDER;
  // This build's folder under a removal name: taken back, or left as it stands.
  std::string removal = std::string();
};

std::vector<FolderCase> folder_cases() {
  const std::string removal = removal_name(4242);
  return {
      {"the previous build idle with its record",
       [](Machine&) {},
       Outcome::taken_over,
       {line("took over", PREVIOUS, "now this build's folder")}},
      {"the previous build's launcher runs (its running mark)",
       [](Machine& m) { m.hold_mark(FolderMark::running, PREVIOUS, false); },
       Outcome::left,
       {line("not taken over", PREVIOUS, "a launcher of that build is running")}},
      {"a program runs from the previous folder",
       [](Machine& m) { m.world.start_process(wide(PREVIOUS + "\\app.exe")); },
       Outcome::left,
       {line("not taken over", PREVIOUS, "a program inside it is running")}},
      {"another launcher owns the take-over mark",
       [](Machine& m) { m.hold_mark(FolderMark::take_over, PREVIOUS, true); },
       Outcome::left,
       {line("not taken over", PREVIOUS, "another launcher is taking it over")}},
      {"the application's own file where this build puts one",
       [](Machine& m) { m.world.file(wide(PREVIOUS + "\\lib\\new.dll"), "the application's"); },
       Outcome::left,
       {line("not taken over", PREVIOUS, NOT_THE_PACKAGES),
        line("not the package's", PREVIOUS + "\\lib\\new.dll")}},
      {"a package file the application changed, where this build puts one",
       [](Machine& m) { m.world.file(wide(PREVIOUS + "\\readme.txt"), "read me, changed"); },
       Outcome::left,
       {line("not taken over", PREVIOUS, NOT_THE_PACKAGES),
        line("not the package's", PREVIOUS + "\\readme.txt")}},
      {"the package's size under the package's name with a time of its own",
       [](Machine& m) {
         m.world.set_times(wide(PREVIOUS + "\\app.exe"), 0, m.recorded_time("app.exe") + 10000000);
       },
       Outcome::left,
       {line("not taken over", PREVIOUS, NOT_THE_PACKAGES),
        line("not the package's", PREVIOUS + "\\app.exe")}},
      {"the application's own files named like the package's and copies with its times",
       [](Machine& m) {
         // Names the package uses elsewhere, a package file the new build no longer has,
         // changed, and copies of package files that keep the times the record gives.
         m.world.file(wide(PREVIOUS + "\\user\\app.exe"), "the application's own app.exe");
         m.world.file(wide(PREVIOUS + "\\lib\\old.dll"), "the application changed it");
         m.world.file(wide(PREVIOUS + "\\backup\\same.dll"), "the same in every build",
                      m.recorded_time("lib\\same.dll"));
         m.world.file(wide(PREVIOUS + "\\backup\\readme.txt"), "read me",
                      m.recorded_time("readme.txt"));
       },
       Outcome::taken_over,
       {line("took over", PREVIOUS, "now this build's folder")}},
      {"a file that is already this build's",
       [](Machine& m) {
         m.world.file(wide(PREVIOUS + "\\lib\\new.dll"), NEW_FILES[2].bytes,
                      stamp_last_write_time(m.world.now(), NEW_FILES[2].checksum()));
       },
       Outcome::taken_over,
       {line("took over", PREVIOUS, "now this build's folder")}},
      {"a read-only package file as recorded",
       [](Machine& m) {
         m.world.set_attributes(wide(PREVIOUS + "\\readme.txt"), PATH_ATTRIBUTE_READ_ONLY);
       },
       Outcome::taken_over,
       {line("took over", PREVIOUS, "now this build's folder")}},
      {"a file held open by the application",
       [](Machine& m) {
         FsHandle held;
         constexpr FsOpen HOLD = {FS_ACCESS_READ, FS_SHARE_READ, FsCreate::open_existing, false,
                                  false};
         m.world.file(wide(PREVIOUS + "\\data\\backup.db"), "the application's data");
         ASSERT_TRUE(m.other.open(wide(PREVIOUS + "\\data\\backup.db").c_str(), HOLD, &held).ok());
       },
       Outcome::left,
       {line("not taken over", PREVIOUS, "it cannot be renamed (in use)")}},
      {"a folder where this build puts a file",
       [](Machine& m) {
         m.world.erase(wide(PREVIOUS + "\\readme.txt"));
         m.world.file(wide(PREVIOUS + "\\readme.txt\\inner.txt"), "inside");
       },
       Outcome::left,
       {line("not taken over", PREVIOUS, NOT_THE_PACKAGES),
        line("not the package's", PREVIOUS + "\\readme.txt")}},
      {"a file where this build puts a folder",
       [](Machine& m) {
         m.world.erase(wide(PREVIOUS + "\\lib"));
         m.world.file(wide(PREVIOUS + "\\lib"), "a file where a folder was");
       },
       Outcome::taken_over,
       {line("took over", PREVIOUS, "now this build's folder")}},
      {"a link in a package file's place",
       [](Machine& m) {
         m.world.file(wide(OUTSIDE + "\\same.dll"), "the same in every build",
                      m.recorded_time("lib\\same.dll"));
         m.world.link(wide(PREVIOUS + "\\lib\\same.dll"), wide(OUTSIDE + "\\same.dll"),
                      FakeLinkKind::file_symlink);
       },
       Outcome::left,
       {line("not taken over", PREVIOUS, NOT_THE_PACKAGES),
        line("not the package's", PREVIOUS + "\\lib\\same.dll")}},
      {"a junction in a package folder's place",
       [](Machine& m) {
         m.world.file(wide(OUTSIDE + "\\lib\\same.dll"), "the same in every build",
                      m.recorded_time("lib\\same.dll"));
         m.world.file(wide(OUTSIDE + "\\lib\\old.dll"), "only in the first build",
                      m.recorded_time("lib\\old.dll"));
         m.world.erase(wide(PREVIOUS + "\\lib"));
         m.world.link(wide(PREVIOUS + "\\lib"), wide(OUTSIDE + "\\lib"), FakeLinkKind::junction);
       },
       Outcome::left,
       {line("not taken over", PREVIOUS, NOT_THE_PACKAGES),
        line("not the package's", PREVIOUS + "\\lib\\same.dll")}},
      {"a junction in the previous folder's place",
       [](Machine& m) {
         m.world.folder(wide(OUTSIDE + "\\elsewhere"));
         for (const FakeEntry& entry : m.world.entries(wide(PREVIOUS))) {
           if (entry.kind != PathKind::file) continue;
           m.world.file(wide(OUTSIDE + "\\elsewhere") + entry.path.substr(PREVIOUS.size()),
                        entry.bytes, entry.last_write);
         }
         m.world.erase(wide(PREVIOUS));
         m.world.link(wide(PREVIOUS), wide(OUTSIDE + "\\elsewhere"), FakeLinkKind::junction);
       },
       Outcome::left,
       {}},
      {"no record",
       [](Machine& m) { m.world.erase(wide(PREVIOUS + "\\" + RECORD_FILE_NAME_TEXT)); },
       Outcome::left,
       {}},
      {"another application's record",
       [](Machine& m) {
         std::vector<std::pair<std::string, uint64_t>> recorded;
         for (const PackageFile& file : PREVIOUS_FILES) {
           recorded.emplace_back(file.name, m.recorded_time(file.name));
         }
         m.world.file(wide(PREVIOUS + "\\" + RECORD_FILE_NAME_TEXT),
                      record_of(U16("someone.else"), 0x101, recorded, PREVIOUS_FILES));
       },
       Outcome::left,
       {}},
      {"old builds kept: nothing taken over",
       [](Machine&) {},
       Outcome::left,
       {},
       DESCRIPTOR_OPTION_BUILD_FOLDER | DESCRIPTOR_OPTION_KEEP_OLD_BUILDS},
      {"this build's folder under a removal name, its remover gone",
       [removal](Machine& m) {
         m.world.file(wide(removal + "\\app.exe"), NEW_FILES[0].bytes);
         m.world.file(wide(removal + "\\user\\notes.txt"), "the application's notes");
       },
       Outcome::taken_back,
       {line("took back", removal, "this build's folder")},
       DESCRIPTOR_OPTION_BUILD_FOLDER,
       removal},
      {"this build's folder under a removal name, its remover running",
       [removal](Machine& m) {
         m.world.file(wide(removal + "\\app.exe"), NEW_FILES[0].bytes);
         m.hold_mark(FolderMark::removal, removal, false);
       },
       Outcome::taken_over,
       {line("not taken back", removal, "its remover still runs"),
        line("took over", PREVIOUS, "now this build's folder")},
       DESCRIPTOR_OPTION_BUILD_FOLDER,
       removal},
  };
}

TEST(TakeOver, FolderStates) {
  for (const FolderCase& c : folder_cases()) {
    SCOPED_TRACE(c.name);
    Machine machine;
    take_trace_lines();
    c.arrange(machine);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<std::string, std::string> previous = contents(machine.world, PREVIOUS);
    std::map<std::string, std::string> removed = contents(machine.world, c.removal);
    Launcher launcher(machine.world, TARGET, NEW_FILES, c.options);
    launcher.hold();
    EXPECT_EQ(take_trace_lines(), c.trace);
    switch (c.outcome) {
      case Outcome::taken_over:
        // Every name moved with it, the application's own among them.
        EXPECT_FALSE(machine.world.exists(wide(PREVIOUS)));
        EXPECT_EQ(contents(machine.world, TARGET), previous);
        EXPECT_TRUE(launcher.held().own_folder.open());
        break;
      case Outcome::left:
        EXPECT_EQ(contents(machine.world, PREVIOUS), previous);
        EXPECT_FALSE(machine.world.exists(wide(TARGET)));
        EXPECT_FALSE(launcher.held().own_folder.open());
        break;
      case Outcome::taken_back:
        EXPECT_FALSE(machine.world.exists(wide(c.removal)));
        EXPECT_EQ(contents(machine.world, TARGET), removed);
        EXPECT_EQ(contents(machine.world, PREVIOUS), previous);
        EXPECT_TRUE(launcher.held().own_folder.open());
        break;
    }
    if (c.outcome != Outcome::taken_back && !c.removal.empty()) {
      EXPECT_EQ(contents(machine.world, c.removal), removed);
    }
    EXPECT_TRUE(machine.world.mark_exists(mark_name(FolderMark::running, TARGET)));
  }
}

// Among other builds' folders the newest is tried first; one without a record is not a build
// of this application, is never touched, and the next is tried.
TEST(TakeOver, NewestFolderWithARecordIsTried) {
  Machine machine;
  const std::string older = PARENT + "\\app-0000000000000100";
  const std::string newest = PARENT + "\\app-00000000000001ff";
  machine.world.file(wide(older + "\\app.exe"), "an older build's");
  machine.world.file(wide(older + "\\" + RECORD_FILE_NAME_TEXT),
                     record_of(APPLICATION, 0x100, {{"app.exe", 1}}, PREVIOUS_FILES));
  machine.world.set_times(wide(older), 0, machine.world.now() - 100000000);
  machine.world.file(wide(newest + "\\app.exe"), "not a build's: no record");
  // Other entries of the parent that are no builds: a file, and a link named like one.
  machine.world.file(wide(PARENT + "\\app-0000000000000303"), "a file");
  machine.world.link(wide(PARENT + "\\app-0000000000000404"), wide(OUTSIDE),
                     FakeLinkKind::junction);
  std::map<std::string, std::string> before = contents(machine.world, PREVIOUS);
  std::map<std::string, std::string> unrecorded = contents(machine.world, newest);
  std::map<std::string, std::string> old = contents(machine.world, older);
  take_trace_lines();
  Launcher launcher(machine.world, TARGET, NEW_FILES);
  launcher.hold();
  EXPECT_EQ(take_trace_lines(),
            std::vector<std::string>{line("took over", PREVIOUS, "now this build's folder")});
  EXPECT_EQ(contents(machine.world, TARGET), before);
  EXPECT_EQ(contents(machine.world, newest), unrecorded);
  EXPECT_EQ(contents(machine.world, older), old);
  EXPECT_TRUE(machine.world.exists(wide(PARENT + "\\app-0000000000000303")));
  EXPECT_TRUE(machine.world.exists(wide(PARENT + "\\app-0000000000000404")));
}

// A folder that is there is held from the start: no other launcher renames it or removes it
// while this one runs, and the parent is not searched at all.
TEST(TakeOver, OwnFolderIsHeldWhileTheLauncherRuns) {
  Machine machine;
  machine.world.file(wide(TARGET + "\\app.exe"), NEW_FILES[0].bytes);
  take_trace_lines();
  {
    Launcher launcher(machine.world, TARGET, NEW_FILES);
    launcher.hold();
    EXPECT_TRUE(take_trace_lines().empty());
    EXPECT_TRUE(launcher.held().own_folder.open());
    EXPECT_TRUE(launcher.held().running_mark.open());
    EXPECT_TRUE(machine.world.exists(wide(PREVIOUS)));
    EXPECT_FALSE(
        machine.other.rename(wide(TARGET).c_str(), wide(TARGET + ".old1").c_str(), false).ok());
    machine.world.end_process(launcher.id());
  }
  EXPECT_FALSE(machine.world.mark_exists(mark_name(FolderMark::running, TARGET)));
  EXPECT_TRUE(
      machine.other.rename(wide(TARGET).c_str(), wide(TARGET + ".old1").c_str(), false).ok());
}

// A folder the unpack made is held once it is published; nothing is held without the mark in
// the settings.
TEST(TakeOver, PublishedFolderIsHeldOnlyForMarkedBuilds) {
  for (uint32_t options : {DESCRIPTOR_OPTION_BUILD_FOLDER, 0u}) {
    SCOPED_TRACE(options);
    Machine machine;
    Launcher launcher(machine.world, TARGET, NEW_FILES,
                      options | DESCRIPTOR_OPTION_KEEP_OLD_BUILDS);
    launcher.hold();
    EXPECT_FALSE(launcher.held().own_folder.open());
    machine.world.file(wide(TARGET + "\\app.exe"), NEW_FILES[0].bytes);
    launcher.hold_published();
    EXPECT_EQ(launcher.held().own_folder.open(), options != 0);
    EXPECT_EQ(launcher.held().running_mark.open(), options != 0);
    EXPECT_EQ(machine.world.mark_exists(mark_name(FolderMark::running, TARGET)), options != 0);
  }
  take_trace_lines();
}

// Two launchers at once, each through its own process: `second` runs whole at the first call
// `first` makes once it owns the take-over mark on the previous folder.
void run_second_inside(Launcher& first, const std::function<void()>& second,
                       const FakeWorld& world) {
  bool ran = false;
  first.fs().before_each_call([&] {
    if (ran || !world.mark_exists(mark_name(FolderMark::take_over, PREVIOUS))) return;
    ran = true;
    second();
  });
  first.hold();
  first.fs().before_each_call(nullptr);
  EXPECT_TRUE(ran);
}

// Two launchers of the new build: while one decides on the previous folder, the other leaves
// it alone; the first takes it over.
TEST(TakeOver, TwoLaunchersOfTheNewBuildTakeOverOnce) {
  Machine machine;
  std::map<std::string, std::string> before = contents(machine.world, PREVIOUS);
  take_trace_lines();
  Launcher first(machine.world, TARGET, NEW_FILES);
  Launcher second(machine.world, TARGET, NEW_FILES);
  run_second_inside(
      first, [&] { second.hold(); }, machine.world);
  EXPECT_EQ(take_trace_lines(),
            (std::vector<std::string>{
                line("not taken over", PREVIOUS, "another launcher is taking it over"),
                line("took over", PREVIOUS, "now this build's folder")}));
  EXPECT_EQ(contents(machine.world, TARGET), before);
  EXPECT_FALSE(machine.world.mark_exists(mark_name(FolderMark::take_over, PREVIOUS)));
}

// A launcher of the previous build that starts while a launcher of the new one owns the mark:
// it made its running mark before it waited, so the new one sees it and leaves the folder.
// (The fake's wait gives up at once while the owner is held up.)
TEST(TakeOver, LauncherOfThePreviousBuildIsSeenByTheTakeOver) {
  Machine machine;
  std::map<std::string, std::string> before = contents(machine.world, PREVIOUS);
  take_trace_lines();
  Launcher taking(machine.world, TARGET, NEW_FILES);
  Launcher previous(machine.world, PREVIOUS, PREVIOUS_FILES);
  run_second_inside(
      taking, [&] { previous.hold(); }, machine.world);
  EXPECT_EQ(take_trace_lines(),
            (std::vector<std::string>{
                line("waiting for", PREVIOUS,
                     "a launcher of another build is deciding whether to take it over"),
                line("not taken over", PREVIOUS, "a launcher of that build is running")}));
  EXPECT_TRUE(previous.held().own_folder.open());
  EXPECT_EQ(contents(machine.world, PREVIOUS), before);
  EXPECT_FALSE(machine.world.exists(wide(TARGET)));
}

// A launcher of the previous build that starts once the take-over is done finds its folder
// gone, and leaves the folder it became alone while the new build's launcher runs there.
TEST(TakeOver, LauncherOfThePreviousBuildAfterTheTakeOverLeavesItAlone) {
  Machine machine;
  Launcher taking(machine.world, TARGET, NEW_FILES);
  taking.hold();
  take_trace_lines();
  Launcher previous(machine.world, PREVIOUS, PREVIOUS_FILES);
  previous.hold();
  EXPECT_FALSE(previous.held().own_folder.open());
  EXPECT_EQ(take_trace_lines(),
            std::vector<std::string>{
                line("not taken over", TARGET, "a launcher of that build is running")});
  EXPECT_TRUE(machine.world.exists(wide(TARGET)));
  EXPECT_FALSE(machine.world.exists(wide(PREVIOUS)));
}

}  // namespace
