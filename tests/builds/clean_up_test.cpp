// The clean-up itself over the fake machine: what it removes from this build's folder, from the
// staging folders beside it and from older builds' folders, what it keeps and the reasons it
// traces, byte for byte; and the clean-up on a thread of its own beside the main thread's
// steps over the same machine.
#include "builds/clean_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builds/build_record.h"
#include "builds/take_over_decision.h"
#include "fs/folder_facts.h"
#include "image/image_writer.h"
#include "image/reserved_names.h"
#include "paths/temporary_names.h"
#include "support/fake_file_system.h"
#include "support/host_text.h"
#include "support/trace_capture.h"

namespace {

const Utf16Text PARENT = U16("C:\\Users\\u\\AppData\\Local\\Tool");
// TARGET and OLD share the parent and the app- prefix and end in 16 hexadecimal digits, which
// makes OLD a build of the same application beside this one. The digits repeat the build number
// given to old_build: 0x101 for OLD.
const Utf16Text TARGET = PARENT + U16("\\app-0000000000000202");
const Utf16Text OLD = PARENT + U16("\\app-0000000000000101");
const Utf16Text OUTSIDE = U16("C:\\Users\\u\\Documents");
const Utf16Text LAUNCHER = U16("C:\\Users\\u\\Downloads\\tool.exe");
const Utf16Text APPLICATION = U16("zorbik.tool");
// No process has it.
constexpr uint32_t DEAD = 900004;
// The system's code where a share goes away in the middle of a listing.
constexpr uint32_t UNEXPECTED_NETWORK_ERROR = 59;
// A stamp the package's files in an older build carry.
constexpr uint64_t STAMPED = 134435000000000000;

Utf16Text tmp(uint32_t id) {
  Utf16 suffix[32];
  format_id_suffix(TEMPORARY_WORD, id, suffix, 32);
  return Utf16Text(suffix);
}

// Spells out the trace line in full, since the tests compare the lines as text. Without a reason
// the line ends after the path, as it does for an older build's folder that went whole.
std::string removed(const Utf16Text& path, const char* why = nullptr) {
  std::string line = "clean-up: removed '" + narrow(path) + "'";
  return why == nullptr ? line : line + ": " + why;
}

std::string kept(const Utf16Text& path, const char* why) {
  return "clean-up: kept '" + narrow(path) + "': " + why;
}

const char* const NOT_OURS = "not the package's";
const char* const UNCHANGED = "the package's, unchanged";
const char* const STALE = "a stale temporary file";
const char* const FOLDER_STAYS = "what is not the package's stays, and the folder with it";

// This build's table.
const std::vector<Utf16Text> TABLE = {U16("app.exe"), U16("data\\settings.ini"),
                                      U16("lib\\same.dll")};

// An older build's folder as the package left it: its files stamped, and a record of them.
struct OldFile {
  Utf16Text name;
  std::string bytes;
};
// TABLE lacks lib\old.dll, and this list lacks lib\same.dll, so a case can tell whether a name was
// judged by the older build's record or by this build's table.
const std::vector<OldFile> OLD_FILES = {{U16("app.exe"), "the program, first build"},
                                        {U16("lib\\old.dll"), "only in the first build"},
                                        {U16("readme.txt"), "read me"}};

void write_record(FakeWorld& world, const Utf16Text& folder, const Utf16Text& application,
                  uint64_t build, const std::vector<OldFile>& files) {
  // Each file's place in the list is added to the stamp: app.exe gets STAMPED, lib\old.dll STAMPED
  // + 1 and readme.txt STAMPED + 2. old_build stamps the files the same way, so the record matches
  // them until a case changes something afterwards. Cases that plant a copy elsewhere repeat these
  // offsets.
  std::vector<RecordedFile> recorded;
  for (size_t i = 0; i < files.size(); ++i)
    recorded.push_back({files[i].name, files[i].bytes.size(), STAMPED + i});
  std::vector<uint8_t> bytes = record_bytes(application, build, recorded);
  world.file(folder + U16("\\") + RECORD_FILE_NAME_WIDE, std::string(bytes.begin(), bytes.end()));
}

void old_build(FakeWorld& world, const Utf16Text& folder, uint64_t build,
               const std::vector<OldFile>& files = OLD_FILES,
               const Utf16Text& application = APPLICATION) {
  for (size_t i = 0; i < files.size(); ++i) {
    world.file(folder + U16("\\") + files[i].name, files[i].bytes, STAMPED + i);
  }
  write_record(world, folder, application, build, files);
}

// The staging folders the unpack would clear: only the table's files go, and the folder once
// nothing else is left. The real removal is the unpack's; this one stands in for it on the host.
FakeWorld* staged_world = nullptr;
// remove_staged_for_test is given no Machine, so it reaches the current one through these two
// pointers. The Machine constructor sets them, which means that the Machine built last is the one
// served.
std::vector<Utf16Text>* staged_asked = nullptr;

bool remove_staged_for_test(FileSystem&, const PayloadHeader&, const WidePath& folder) {
  Utf16Text path(folder.units);
  staged_asked->push_back(path);
  // The table's files go first, whether or not the folder can follow. With app.exe and mine.txt
  // inside, app.exe is erased, mine.txt is then found and false leaves the folder standing. With
  // nothing but folders left, erasing the path takes them too.
  for (const Utf16Text& name : TABLE) staged_world->erase(path + U16("\\") + name);
  for (const FakeEntry& entry : staged_world->entries(path)) {
    if (entry.kind != PathKind::folder) return false;
  }
  staged_world->erase(path);
  return true;
}

// One launcher's process on the machine, with this build's folder in place and its clean-up.
struct Machine {
  explicit Machine(uint32_t options = DESCRIPTOR_OPTION_BUILD_FOLDER)
      : self(world.start_process(LAUNCHER)),
        fs(world, self),
        settings(new PayloadDescriptor()),
        payload(new Payload()),
        folders(new BuildFolders()),
        job(new BuildCleanUp()) {
    std::vector<TableEntry> entries;
    for (const Utf16Text& name : TABLE) {
      TableEntry entry;
      // Eight bytes is the length of the text that the table's files get in TARGET below.
      entry.size = 8;
      entry.checksum = 0x1234;
      entry.name = std::u16string(name.begin(), name.end());
      entries.push_back(entry);
    }
    entries.back().flags = ENTRY_FLAG_LAST;
    table = serialize_table(entries);
    settings->options = options;
    bounded_copy(settings->application_id, TEXT_SETTING_UNITS, APPLICATION.c_str(),
                 APPLICATION.size());
    payload->file_system = &fs;
    bounded_copy(payload->target.units, WIDE_PATH_UNITS, TARGET.c_str(), TARGET.size());
    PayloadHeader& header = payload->header;
    // The header points into the member table, so table must not be resized or replaced
    // afterwards. The stream starts where the table ends, as no content follows it here.
    header.table_size = table.size();
    header.table_start = table.data();
    header.table_end = table.data() + table.size();
    header.stream_start = header.table_end;
    for (const Utf16Text& name : TABLE) world.file(TARGET + U16("\\") + name, "package!");
    world.folder(OUTSIDE);
    staged_world = &world;
    staged_asked = &staged;
  }

  // The names held by the main thread's folders and those held by the clean-up's own are freed
  // separately. This body runs before the unique_ptr members let go of the structures around them.
  ~Machine() {
    free_table_names(&folders->table_names);
    free_table_names(&job->folders.table_names);
  }

  // What the launcher hands the clean-up once the child runs.
  void prepare() {
    // The order matters: find_build_folders fills the folders that prepare_build_clean_up then
    // reads. A case arranges its world before this and calls run after it.
    find_build_folders(folders.get(), *settings, *payload);
    prepare_build_clean_up(job.get(), *folders);
  }
  void run() { run_build_clean_up(*job, remove_staged_for_test); }

  // The running mark of the build at `folder`, held by a launcher of that build.
  void hold_running_mark(const Utf16Text& folder) {
    // The mark's name is made from the folder's path, so it is the one the clean-up looks for.
    // Another process creates it, and that process's file system is kept in others so that the
    // mark stays held after this function returns.
    Utf16 name[FOLDER_MARK_UNITS];
    folder_mark_name(FolderMark::running, folder.c_str(), folder.size(), name, FOLDER_MARK_UNITS);
    others.emplace_back(new FakeFileSystem(world, world.start_process(LAUNCHER)));
    FsMark mark;
    bool existed = false;
    EXPECT_TRUE(others.back()->create_mark(name, false, &mark, &existed).ok());
  }

  // Another process that holds `path` open, sharing `share` alone.
  void hold_open(const Utf16Text& path, uint32_t share) {
    others.emplace_back(
        new FakeFileSystem(world, world.start_process(OUTSIDE + U16("\\viewer.exe"))));
    // The share value decides the case: with FS_SHARE_READ alone, no other process can open the
    // file for deletion while this handle is open.
    FsOpen how = {FS_ACCESS_READ, share, FsCreate::open_existing, false, false};
    FsHandle handle;
    EXPECT_TRUE(others.back()->open(path.c_str(), how, &handle).ok());
  }

  // Members are initialized in the order they stand here: fs is built from world and self, so both
  // have to come before it. Destruction runs the other way, so the file systems in others go
  // before the world they work on.
  FakeWorld world;
  uint32_t self;
  FakeFileSystem fs;
  std::vector<uint8_t> table;
  std::unique_ptr<PayloadDescriptor> settings;
  std::unique_ptr<Payload> payload;
  std::unique_ptr<BuildFolders> folders;
  std::unique_ptr<BuildCleanUp> job;
  std::vector<Utf16Text> staged;  // the staging folders handed to the unpack's removal
  std::vector<std::unique_ptr<FakeFileSystem>> others;
};

// What stands on the machine, links not followed, by path.
std::map<Utf16Text, FakeEntry> snapshot(const FakeWorld& world) {
  // With paths as keys, the snapshots before and after show what was removed, added or changed.
  // C:\Users covers PARENT, OUTSIDE and the launcher; the process under C:\Windows leaves nothing
  // to compare.
  std::map<Utf16Text, FakeEntry> all;
  for (const FakeEntry& entry : world.entries(U16("C:\\Users"))) all[entry.path] = entry;
  return all;
}

struct CleanUpCase {
  const char* what;
  uint32_t options;
  std::function<void(Machine&)> arrange;
  // Every line the clean-up traces, "done beside" the target at the end left out.
  std::vector<std::string> lines;
  // What is gone afterwards; everything else stands as it was, byte for byte.
  std::vector<Utf16Text> gone;
  std::vector<Utf16Text> staged;  // handed to the unpack's removal, in order
};

const uint32_t MARKED = DESCRIPTOR_OPTION_BUILD_FOLDER;

// Names the two folders and the record as well as the three files, because gone has to list each
// path that disappears, not just the topmost.
std::vector<Utf16Text> old_build_whole(const Utf16Text& folder) {
  return {folder,
          folder + U16("\\app.exe"),
          folder + U16("\\lib"),
          folder + U16("\\lib\\old.dll"),
          folder + U16("\\") + RECORD_FILE_NAME_WIDE,
          folder + U16("\\readme.txt")};
}

// The arrange functions capture app, old_dll, readme and staging by value: these are locals of
// this function, and the cases run after it has returned. Expected lines stand in the order of the
// walk, by name within a folder: this build's folder first, then the staging folders, then older
// builds.
std::vector<CleanUpCase> clean_up_cases() {
  const Utf16Text app = OLD + U16("\\app.exe");
  const Utf16Text old_dll = OLD + U16("\\lib\\old.dll");
  const Utf16Text readme = OLD + U16("\\readme.txt");
  const Utf16Text staging = TARGET + tmp(DEAD);
  return {
      // ---- this build's folder
      {"stale temporary files of the package's names go, at the root and below",
       MARKED,
       [=](Machine& m) {
         m.world.file(TARGET + U16("\\app.exe") + tmp(DEAD), "half");
         m.world.file(TARGET + U16("\\lib\\same.dll") + tmp(DEAD + 4), "half");
       },
       {removed(TARGET + U16("\\app.exe") + tmp(DEAD), STALE),
        removed(TARGET + U16("\\lib\\same.dll") + tmp(DEAD + 4), STALE)},
       {TARGET + U16("\\app.exe") + tmp(DEAD), TARGET + U16("\\lib\\same.dll") + tmp(DEAD + 4)},
       {}},
      {"temporary names of the application's own files stay, and so do folders and links named so",
       MARKED,
       [=](Machine& m) {
         // Each of these misses one condition: notes.txt and same.dll.bak are not in the table,
         // the third name is a folder because a file is put under it, the fourth is a link, and
         // the last lies behind a junction, which the walk does not follow.
         m.world.file(TARGET + U16("\\notes.txt") + tmp(DEAD), "the application's");
         m.world.file(TARGET + U16("\\lib\\same.dll.bak") + tmp(DEAD), "the application's");
         m.world.file(TARGET + U16("\\data\\settings.ini") + tmp(DEAD) + U16("\\inner.txt"),
                      "a folder where a temporary file was");
         m.world.file(OUTSIDE + U16("\\same.dll"), "elsewhere");
         m.world.link(TARGET + U16("\\lib\\same.dll") + tmp(DEAD), OUTSIDE + U16("\\same.dll"),
                      FakeLinkKind::file_symlink);
         m.world.file(OUTSIDE + U16("\\plugins\\app.exe") + tmp(DEAD), "behind a junction");
         m.world.link(TARGET + U16("\\plugins"), OUTSIDE + U16("\\plugins"),
                      FakeLinkKind::junction);
       },
       {},
       {},
       {}},
      {"a temporary file whose maker runs stays; one made before its id's process started goes",
       MARKED,
       [=](Machine& m) {
         uint32_t running = m.world.start_process(OUTSIDE + U16("\\other-launcher.exe"));
         m.world.file(TARGET + U16("\\app.exe") + tmp(running), "being written");
         // The file has to come before the process that takes DEAD + 8: a start later than the
         // file shows that the id was given again. In the other order the process could be the
         // maker and the file would stay.
         m.world.file(TARGET + U16("\\lib\\same.dll") + tmp(DEAD + 8), "left by a stopped one");
         // The system gave its id to another process since.
         m.world.start_process(OUTSIDE + U16("\\editor.exe"), DEAD + 8);
         m.world.file(TARGET + U16("\\data\\settings.ini") + tmp(m.self), "this launcher's");
         // The last argument makes a process that cannot be opened. Whether it made the file
         // cannot be learned, so the file stays.
         uint32_t hidden = m.world.start_process(U16("C:\\Windows\\guard.exe"), 0, true);
         m.world.file(TARGET + U16("\\app.exe") + tmp(hidden), "of one we may not look at");
       },
       {removed(TARGET + U16("\\lib\\same.dll") + tmp(DEAD + 8), STALE)},
       {TARGET + U16("\\lib\\same.dll") + tmp(DEAD + 8)},
       {}},

      // ---- the staging folders beside it
      {"a stale staging folder goes through the unpack's removal; one with the user's file stays",
       MARKED,
       [=](Machine& m) {
         m.world.file(TARGET + tmp(DEAD) + U16("\\app.exe"), "package!");
         m.world.file(TARGET + tmp(DEAD) + U16("\\lib\\same.dll"), "package!");
         m.world.file(TARGET + tmp(DEAD + 4) + U16("\\app.exe"), "package!");
         // The removal takes app.exe before it finds mine.txt. That is why app.exe of this folder
         // is listed as gone although the folder itself is kept.
         m.world.file(TARGET + tmp(DEAD + 4) + U16("\\mine.txt"), "the user's");
       },
       {removed(staging, "a stale staging folder"),
        kept(TARGET + tmp(DEAD + 4),
             "a stale staging folder: what is not the package's stays, "
             "and the folder with it")},
       {staging, staging + U16("\\app.exe"), staging + U16("\\lib"),
        staging + U16("\\lib\\same.dll"), TARGET + tmp(DEAD + 4) + U16("\\app.exe")},
       {staging, TARGET + tmp(DEAD + 4)}},
      {"no staging folder: one whose maker runs, a file or a link named so, another build's",
       MARKED,
       [=](Machine& m) {
         uint32_t running = m.world.start_process(OUTSIDE + U16("\\other-launcher.exe"));
         m.world.file(TARGET + tmp(running) + U16("\\app.exe"), "being built");
         m.world.file(TARGET + tmp(DEAD), "a file named like one");
         m.world.folder(OUTSIDE + U16("\\aside"));
         m.world.file(OUTSIDE + U16("\\aside\\app.exe"), "package!");
         m.world.link(TARGET + tmp(DEAD + 4), OUTSIDE + U16("\\aside"), FakeLinkKind::junction);
         // The name in front of the suffix is OLD's, not the target's, so this launcher leaves the
         // folder even though no process has the id.
         m.world.file(OLD + tmp(DEAD) + U16("\\app.exe"), "another build's");
       },
       {},
       {},
       {}},

      // ---- older builds' folders
      {"an older build whose files are all as its record says goes whole",
       MARKED,
       [=](Machine& m) { old_build(m.world, OLD, 0x101); },
       {removed(app, UNCHANGED), removed(old_dll, UNCHANGED), removed(readme, UNCHANGED),
        removed(OLD)},
       old_build_whole(OLD),
       {}},
      {"a changed file stays, and the folder and its record with it",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         // The new text is longer than the recorded 7 bytes. app.exe in the next line keeps its
         // bytes and gets another time, STAMPED + 7 for STAMPED, which is enough to keep it: the
         // record holds size and time, not content.
         m.world.file(readme, "read me, changed");
         m.world.file(app, "the program, first build", STAMPED + 7);
       },
       {kept(app, "changed since the package put it there"), removed(old_dll, UNCHANGED),
        kept(readme, "changed since the package put it there"), kept(OLD, FOLDER_STAYS)},
       {OLD + U16("\\lib"), old_dll},
       {}},
      {"links in a file's or a folder's place go as links, never followed",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         // The file outside has the recorded size and stamp, so judged through the link it would
         // pass for the package's. The link alone is listed as gone, and the file it leads to has
         // to stand.
         m.world.file(OUTSIDE + U16("\\readme.txt"), "read me", STAMPED + 2);
         m.world.erase(readme);
         m.world.link(readme, OUTSIDE + U16("\\readme.txt"), FakeLinkKind::file_symlink);
         m.world.file(OUTSIDE + U16("\\lib\\old.dll"), "only in the first build", STAMPED + 1);
         m.world.erase(OLD + U16("\\lib"));
         m.world.link(OLD + U16("\\lib"), OUTSIDE + U16("\\lib"), FakeLinkKind::junction);
       },
       {removed(app, UNCHANGED), removed(OLD + U16("\\lib"), "a link (never followed)"),
        removed(readme, "a link (never followed)"), removed(OLD)},
       {OLD, app, OLD + U16("\\lib"), OLD + U16("\\") + RECORD_FILE_NAME_WIDE, readme},
       {}},
      {"a folder in a file's place is walked, and the application's file in it stays",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.erase(readme);
         // Putting a file under readme.txt makes that name a folder. inner.txt has the recorded 7
         // bytes, but the path readme.txt\inner.txt is not in the record, so it stays and keeps
         // the folder around it.
         m.world.file(readme + U16("\\inner.txt"), "read me");
       },
       {removed(app, UNCHANGED), removed(old_dll, UNCHANGED),
        kept(readme + U16("\\inner.txt"), NOT_OURS), kept(OLD, FOLDER_STAYS)},
       {app, OLD + U16("\\lib"), old_dll},
       {}},
      {"held open without delete sharing, or read-only: the package's file stays",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         // Two ways to fail, with a reason for each. app.exe cannot be opened for removal while
         // this handle is open. readme.txt is found unchanged, and the removal itself then fails
         // on the read-only attribute.
         m.hold_open(app, FS_SHARE_READ);
         m.world.set_attributes(readme, PATH_ATTRIBUTE_READ_ONLY | FS_ATTRIBUTE_ARCHIVE);
       },
       {kept(app, "in use, or not where its path says"), removed(old_dll, UNCHANGED),
        kept(readme, "the package's, but it cannot be removed (in use)"), kept(OLD, FOLDER_STAYS)},
       {OLD + U16("\\lib"), old_dll},
       {}},
      {"the application's own files stay, named like the package's or not, and the folder too",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.file(OLD + U16("\\user\\notes.txt"), "the application's");
         // A name this build's table has, but the older build's record does not.
         m.world.file(OLD + U16("\\lib\\same.dll"), "the application's, named like ours");
         // A copy of a package file with its time, under a name of its own.
         m.world.file(OLD + U16("\\backup\\app.exe"), "the program, first build", STAMPED);
       },
       {removed(app, UNCHANGED), kept(OLD + U16("\\backup\\app.exe"), NOT_OURS),
        removed(old_dll, UNCHANGED), kept(OLD + U16("\\lib\\same.dll"), NOT_OURS),
        removed(readme, UNCHANGED), kept(OLD + U16("\\user\\notes.txt"), NOT_OURS),
        kept(OLD, FOLDER_STAYS)},
       {app, old_dll, readme},
       {}},
      {"the mark of unflushed files goes with the last of the folder's files",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         // The mark goes without a trace line of its own, as the record does; that both are gone
         // shows in the list of paths alone.
         m.world.file(OLD + U16("\\") + U16(FLUSH_MARKER_NAME_TEXT), "unflushed");
       },
       {removed(app, UNCHANGED), removed(old_dll, UNCHANGED), removed(readme, UNCHANGED),
        removed(OLD)},
       {OLD, app, OLD + U16("\\lib"), old_dll, OLD + U16("\\") + RECORD_FILE_NAME_WIDE,
        OLD + U16("\\") + U16(FLUSH_MARKER_NAME_TEXT), readme},
       {}},
      {"the mark of unflushed files stays with a package file that cannot be removed",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.set_attributes(app, PATH_ATTRIBUTE_READ_ONLY);
         // By name the mark would come before readme.txt, but its line follows: it is settled
         // after the walk, when it is known whether anything stayed. app.exe did, so the mark does
         // too.
         m.world.file(OLD + U16("\\") + U16(FLUSH_MARKER_NAME_TEXT), "unflushed");
       },
       {kept(app, "the package's, but it cannot be removed (in use)"), removed(old_dll, UNCHANGED),
        removed(readme, UNCHANGED),
        kept(OLD + U16("\\") + U16(FLUSH_MARKER_NAME_TEXT),
             "the mark of unflushed files stays with the files that stay"),
        kept(OLD, FOLDER_STAYS)},
       {old_dll, readme, OLD + U16("\\lib")},
       {}},
      {"stale temporary files beside the record's names go; the mark stays with what stays",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.file(OLD + U16("\\lib\\old.dll") + tmp(DEAD), "half");
         m.world.file(OLD + U16("\\") + RECORD_FILE_NAME_WIDE + tmp(DEAD), "half a record");
         // notes.txt is not in the record, so this temporary file is not the package's even though
         // its maker is gone. It alone is enough to keep the mark, the record and the folder,
         // while the temporary file of the record itself goes.
         m.world.file(OLD + U16("\\notes.txt") + tmp(DEAD), "the application's");
         m.world.file(OLD + U16("\\") + U16(FLUSH_MARKER_NAME_TEXT), "unflushed");
       },
       {removed(app, UNCHANGED), removed(old_dll, UNCHANGED), removed(old_dll + tmp(DEAD), STALE),
        kept(OLD + U16("\\notes.txt") + tmp(DEAD), NOT_OURS),
        removed(OLD + U16("\\") + RECORD_FILE_NAME_WIDE + tmp(DEAD), STALE),
        removed(readme, UNCHANGED),
        kept(OLD + U16("\\") + U16(FLUSH_MARKER_NAME_TEXT),
             "the mark of unflushed files stays with the files that stay"),
        kept(OLD, FOLDER_STAYS)},
       {app, old_dll, old_dll + tmp(DEAD), OLD + U16("\\") + RECORD_FILE_NAME_WIDE + tmp(DEAD),
        readme, OLD + U16("\\lib")},
       {}},
      {"a listing of an older build that breaks off has not shown it empty: its record stays",
       MARKED,
       [=](Machine& m) {
         // app.exe is the first entry and goes; the failure then hides lib, the record and
         // readme.txt. What was not seen cannot be taken for an empty folder.
         old_build(m.world, OLD, 0x101);
         // The storage goes away after the first entry, before the record's name comes.
         m.world.break_listing(OLD, 1, UNEXPECTED_NETWORK_ERROR);
       },
       {removed(app, UNCHANGED), kept(OLD, FOLDER_STAYS)},
       {app},
       {}},
      {"an older build in use is not walked: its launcher runs, or a program inside it",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.hold_running_mark(OLD);
         const Utf16Text older = PARENT + U16("\\app-0000000000000100");
         old_build(m.world, older, 0x100);
         // No mark is held for this build: the path of the program inside the folder is what shows
         // it in use. It is arranged second but traced first, as 0100 sorts before 0101.
         m.world.start_process(older + U16("\\app.exe"));
       },
       {kept(PARENT + U16("\\app-0000000000000100"), "a program inside it is running"),
        kept(OLD, "a launcher of that build is running")},
       {},
       {}},
      {"another application's folder, one without a record and a link in a build's place stay",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101, OLD_FILES, U16("someone.else"));
         for (const OldFile& file : OLD_FILES) {
           m.world.file(PARENT + U16("\\app-0000000000000100\\") + file.name, file.bytes);
         }
         old_build(m.world, OUTSIDE + U16("\\build"), 0x303);
         // The folder behind the junction has a record of this application, so it is the link in
         // the build's place that keeps the clean-up out.
         m.world.link(PARENT + U16("\\app-0000000000000303"), OUTSIDE + U16("\\build"),
                      FakeLinkKind::junction);
       },
       {},
       {},
       {}},
      {"kept where the settings keep older builds",
       MARKED | DESCRIPTOR_OPTION_KEEP_OLD_BUILDS,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.file(TARGET + U16("\\app.exe") + tmp(DEAD), "half");
       },
       {removed(TARGET + U16("\\app.exe") + tmp(DEAD), STALE)},
       {TARGET + U16("\\app.exe") + tmp(DEAD)},
       {}},
      {"without the build folder setting only this folder and its staging folders",
       0,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.file(TARGET + U16("\\app.exe") + tmp(DEAD), "half");
         m.world.file(TARGET + tmp(DEAD) + U16("\\app.exe"), "package!");
       },
       {removed(TARGET + U16("\\app.exe") + tmp(DEAD), STALE),
        removed(staging, "a stale staging folder")},
       {TARGET + U16("\\app.exe") + tmp(DEAD), staging, staging + U16("\\app.exe")},
       {staging}},
      {"a launcher of the older build that starts meanwhile stops the removal there",
       MARKED,
       [=](Machine& m) {
         old_build(m.world, OLD, 0x101);
         m.world.file(readme + tmp(DEAD), "half");
         // It starts once the clean-up has removed the first file.
         auto started = std::make_shared<bool>(false);
         // started is a shared pointer because the hook outlives arrange, whose locals are gone
         // when it is called. The hook runs before each call of this launcher's file system and
         // acts once, as soon as app.exe is no longer there. From then on the running mark is
         // held, so lib\old.dll and readme.txt stay although the record proves them unchanged.
         m.fs.before_each_call([&m, started, app] {
           if (*started || m.world.exists(app)) return;
           *started = true;
           m.hold_running_mark(OLD);
         });
       },
       {removed(app, UNCHANGED), kept(old_dll, "in use, or not where its path says"),
        kept(readme, "in use, or not where its path says"),
        kept(readme + tmp(DEAD), "a stale temporary file that cannot be removed"),
        kept(OLD, FOLDER_STAYS)},
       {app},
       {}},
  };
}

TEST(CleanUp, RemovesWhatTheRecordsProveAndKeepsTheRestWithItsReasons) {
  for (const CleanUpCase& test : clean_up_cases()) {
    SCOPED_TRACE(test.what);
    Machine machine(test.options);
    test.arrange(machine);
    machine.prepare();
    std::map<Utf16Text, FakeEntry> before = snapshot(machine.world);
    // Drops the lines traced so far, so that the next take returns those of the run alone.
    take_trace_lines();
    machine.run();
    machine.fs.before_each_call(nullptr);

    std::vector<std::string> lines = test.lines;
    lines.push_back("clean-up: done beside '" + narrow(TARGET) + "'");
    EXPECT_EQ(take_trace_lines(), lines);
    EXPECT_EQ(machine.staged, test.staged);
    std::map<Utf16Text, FakeEntry> expected = before;
    for (const Utf16Text& path : test.gone) {
      // A path listed as gone has to have been there, or a misspelt one would pass for a removal.
      EXPECT_EQ(expected.erase(path), 1u) << "not there to go: " << narrow(path);
    }
    std::map<Utf16Text, FakeEntry> after = snapshot(machine.world);
    for (const auto& left : after) {
      auto was = expected.find(left.first);
      if (was == expected.end()) {
        ADD_FAILURE() << "left, or not gone: " << narrow(left.first);
        continue;
      }
      const FakeEntry& now = left.second;
      // The time is compared for files only: a folder's own time can move when an entry in it is
      // removed.
      EXPECT_TRUE(now.kind == was->second.kind && now.bytes == was->second.bytes &&
                  now.attributes == was->second.attributes &&
                  now.link_target == was->second.link_target &&
                  (now.kind != PathKind::file || now.last_write == was->second.last_write))
          << "changed: " << narrow(left.first);
    }
    for (const auto& missing : expected) {
      if (after.count(missing.first) == 0) ADD_FAILURE() << "gone: " << narrow(missing.first);
    }
  }
}

// A folder of the walk swapped for a junction after it was listed: the file the walk then
// opens through it is elsewhere, and stays.
TEST(CleanUp, NothingGoesBehindAFolderSwappedForALinkMeanwhile) {
  Machine machine;
  old_build(machine.world, OLD, 0x101);
  // This file has the same bytes and stamp as the recorded lib\old.dll, so size and time cannot
  // tell the two apart; the place of the opened file has to.
  const Utf16Text elsewhere = OUTSIDE + U16("\\lib\\old.dll");
  machine.world.file(elsewhere, "only in the first build", STAMPED + 1);
  bool swapped = false;
  machine.fs.before_each_call([&] {
    // Once app.exe is gone the walk is past its first file and still has lib ahead of it, which is
    // the moment for the swap.
    if (swapped || machine.world.exists(OLD + U16("\\app.exe"))) return;
    swapped = true;
    machine.world.erase(OLD + U16("\\lib"));
    machine.world.link(OLD + U16("\\lib"), OUTSIDE + U16("\\lib"), FakeLinkKind::junction);
  });
  machine.prepare();
  take_trace_lines();
  machine.run();
  machine.fs.before_each_call(nullptr);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(take_trace_lines(),
            (std::vector<std::string>{
                removed(OLD + U16("\\app.exe"), UNCHANGED),
                kept(OLD + U16("\\lib\\old.dll"), "in use, or not where its path says"),
                removed(OLD + U16("\\readme.txt"), UNCHANGED), kept(OLD, FOLDER_STAYS),
                "clean-up: done beside '" + narrow(TARGET) + "'"}));
  EXPECT_EQ(machine.world.bytes(elsewhere), "only in the first build");
  EXPECT_TRUE(machine.world.exists(OLD + U16("\\") + RECORD_FILE_NAME_WIDE));
}

// The pool of entries, the depth and the count of folders each stop the walk where they run
// out; what is left keeps its record, so that the next start goes on from there.
TEST(CleanUp, StopsWhereABudgetRunsOutAndLeavesTheRecord) {
  {
    SCOPED_TRACE("entries: the older build is looked at in part");
    Machine machine;
    old_build(machine.world, OLD, 0x101);
    // This folder's own five entries, a folder and enough files in it to leave two.
    uint32_t fillers = CLEAN_UP_ENTRY_BUDGET - 5 - 1 - 2;
    // The five are app.exe, data, data\settings.ini, lib and lib\same.dll. With a budget of 65,536
    // that makes 65,528 fillers and leaves two entries, which OLD spends on app.exe and lib. The
    // first name inside lib is then refused, and so is the next one in OLD, hence a line for each
    // of the two folders.
    for (uint32_t i = 0; i < fillers; ++i) {
      machine.world.file(TARGET + U16("\\user\\") + wide(std::to_string(i)), "");
    }
    machine.prepare();
    take_trace_lines();
    machine.run();
    const char* spent = "not looked at in full: this start has looked at enough";
    EXPECT_EQ(take_trace_lines(),
              (std::vector<std::string>{removed(OLD + U16("\\app.exe"), UNCHANGED),
                                        kept(OLD + U16("\\lib"), spent), kept(OLD, spent),
                                        kept(OLD, FOLDER_STAYS),
                                        "clean-up: done beside '" + narrow(TARGET) + "'"}));
    EXPECT_FALSE(machine.world.exists(OLD + U16("\\app.exe")));
    EXPECT_EQ(machine.world.bytes(OLD + U16("\\lib\\old.dll")), "only in the first build");
    EXPECT_EQ(machine.world.bytes(OLD + U16("\\readme.txt")), "read me");
    EXPECT_TRUE(machine.world.exists(OLD + U16("\\") + RECORD_FILE_NAME_WIDE));
  }
  {
    SCOPED_TRACE("depth: a folder too deep stays, and every folder above it");
    Machine machine;
    old_build(machine.world, OLD, 0x101);
    Utf16Text deep = OLD;
    // The first d lies at depth 0, so the last is at CLEAN_UP_DEPTH_BUDGET - 1, the first depth at
    // which a folder is not entered. Unlike a spent pool of entries, this stops one branch alone:
    // lib\old.dll and readme.txt are still removed.
    for (uint32_t i = 0; i < CLEAN_UP_DEPTH_BUDGET; ++i) deep += U16("\\d");
    machine.world.file(deep + U16("\\lib\\old.dll"), "only in the first build", STAMPED + 1);
    machine.prepare();
    take_trace_lines();
    machine.run();
    EXPECT_EQ(take_trace_lines(),
              (std::vector<std::string>{
                  removed(OLD + U16("\\app.exe"), UNCHANGED), kept(deep, "too deep"),
                  removed(OLD + U16("\\lib\\old.dll"), UNCHANGED),
                  removed(OLD + U16("\\readme.txt"), UNCHANGED), kept(OLD, FOLDER_STAYS),
                  "clean-up: done beside '" + narrow(TARGET) + "'"}));
    EXPECT_EQ(machine.world.bytes(deep + U16("\\lib\\old.dll")), "only in the first build");
    EXPECT_TRUE(machine.world.exists(OLD + U16("\\") + RECORD_FILE_NAME_WIDE));
  }
  {
    SCOPED_TRACE("folders: only so many older builds, and staging folders, per start");
    Machine machine;
    std::vector<Utf16Text> builds;
    for (uint32_t i = 1; i <= CLEAN_UP_FOLDER_BUDGET + 1; ++i) {
      Utf16Text digits;
      // Writes i as 16 hexadecimal digits, highest first: 17 becomes fourteen zeros and 11. The
      // leading zeros make the order of names the order of numbers, on which the expected lines
      // rely.
      for (int shift = 60; shift >= 0; shift -= 4) {
        digits += U16("0123456789abcdef")[(uint64_t{i} >> shift) & 15];
      }
      builds.push_back(PARENT + U16("\\app-") + digits);
      old_build(machine.world, builds.back(), i, {{U16("app.exe"), "a program"}});
      // The ids are four apart and no process has them. As long as they have six digits each, they
      // too sort by name as by number.
      machine.world.file(TARGET + tmp(DEAD + 4 * i) + U16("\\app.exe"), "package!");
    }
    machine.prepare();
    take_trace_lines();
    machine.run();
    std::vector<std::string> lines;
    // The target itself is the first name that starts with its own.
    for (uint32_t i = 1; i < CLEAN_UP_FOLDER_BUDGET; ++i) {
      // The target spends one place of the folder budget, so one staging folder fewer than the
      // budget goes. The two with the highest ids stay, and the first of them is looked up at the
      // end.
      lines.push_back(removed(TARGET + tmp(DEAD + 4 * i), "a stale staging folder"));
    }
    for (uint32_t i = 0; i < CLEAN_UP_FOLDER_BUDGET; ++i) {
      // The staging folders took nothing from the older builds' count: as many builds go as the
      // budget allows, and the last one made stays.
      lines.push_back(removed(builds[i] + U16("\\app.exe"), UNCHANGED));
      lines.push_back(removed(builds[i]));
    }
    lines.push_back("clean-up: done beside '" + narrow(TARGET) + "'");
    EXPECT_EQ(take_trace_lines(), lines);
    EXPECT_EQ(machine.world.bytes(builds.back() + U16("\\app.exe")), "a program");
    EXPECT_TRUE(machine.world.exists(TARGET + tmp(DEAD + 4 * CLEAN_UP_FOLDER_BUDGET)));
  }
}

// Once the child runs, the main thread may still repair the unpack while the clean-up runs:
// both over the one machine, each with what it found for itself.
TEST(CleanUp, RunsOnAThreadOfItsOwnBesideTheMainThreadsSteps) {
  Machine machine;
  old_build(machine.world, OLD, 0x101);
  machine.world.file(TARGET + U16("\\app.exe") + tmp(DEAD), "half");
  machine.prepare();
  // The main thread's own index of the table's names, as its steps built it before.
  const NameIndex* main_names = table_name_index(*machine.folders);
  ASSERT_NE(main_names, nullptr);
  take_trace_lines();

  std::atomic<bool> done{false};
  std::thread clean_up([&] {
    // done is set after run returns, so the loop below goes on for as long as the clean-up works.
    machine.run();
    done = true;
  });
  // The main thread's own: writing a file through its temporary name and gathering the facts
  // of the folder, as a repair does, until the clean-up is done (and at least a few times).
  FakeFileSystem& fs = machine.fs;
  std::unique_ptr<FolderFactsScratch> scratch(new FolderFactsScratch);
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  const Utf16Text path = TARGET + U16("\\app.exe");
  // The suffix has this launcher's own id, which the clean-up takes for a maker that still runs,
  // so it leaves the file alone.
  const Utf16Text temporary = path + tmp(machine.self);
  constexpr FsOpen WRITE_NEW = {FS_ACCESS_WRITE, FS_SHARE_WRITE, FsCreate::create_always, false,
                                false};
  uint32_t rounds = 0;
  // Fifty rounds at the least, so that the steps are tried even when the clean-up ends before the
  // first of them.
  while (!done || rounds < 50) {
    ++rounds;
    FsHandle handle;
    size_t written = 0;
    bool wrote = fs.open(temporary.c_str(), WRITE_NEW, &handle).ok() &&
                 fs.write(handle, "package!", 8, &written).ok();
    // Closed before the rename: the handle shares writing but not deletion, and Windows does not
    // rename a file that is held open that way.
    fs.close(handle);
    // The clean-up never takes this launcher's own temporary file from under it.
    if (!wrote || !fs.rename(temporary.c_str(), path.c_str(), true).ok()) {
      // A failure and a break, not an ASSERT: returning from the test while clean_up is still
      // joinable would end the process through std::terminate.
      ADD_FAILURE() << "round " << rounds;
      break;
    }
    EXPECT_NE(find_name(*main_names, U16("app.exe"), 7), UINT32_MAX);
    // Each round starts with fresh facts, one for each name of TABLE in its order, so facts[0] is
    // app.exe. It has to be a file at this point, since the rename just put it there.
    std::vector<EntryFacts> facts(TABLE.size());
    begin_folder_facts(walk.get(), fs, scratch.get(), TARGET.c_str(), facts.data(),
                       static_cast<uint32_t>(facts.size()));
    for (const Utf16Text& name : TABLE) gather_entry_facts(walk.get(), name.c_str(), name.size());
    EXPECT_EQ(facts[0].facts.kind, PathKind::file);
  }
  // The trace and the world are looked at once the thread has ended, so that its last lines and
  // removals are in.
  clean_up.join();

  EXPECT_EQ(take_trace_lines(),
            (std::vector<std::string>{removed(TARGET + U16("\\app.exe") + tmp(DEAD), STALE),
                                      removed(OLD + U16("\\app.exe"), UNCHANGED),
                                      removed(OLD + U16("\\lib\\old.dll"), UNCHANGED),
                                      removed(OLD + U16("\\readme.txt"), UNCHANGED), removed(OLD),
                                      "clean-up: done beside '" + narrow(TARGET) + "'"}));
  EXPECT_FALSE(machine.world.exists(OLD));
  EXPECT_EQ(machine.world.bytes(path), "package!");
  EXPECT_EQ(machine.world.open_handles(), 0u);
}

}  // namespace
