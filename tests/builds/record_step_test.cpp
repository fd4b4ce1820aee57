// The real record step over the fake: a folder taken over from the previous build, in every
// state the application, the user and the system leave it in, loses only what the previous
// build's record lists, unchanged, and the folders that held nothing else; then this build's
// record takes the previous one's place. What is left and the "update:" lines are checked
// byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builds/build_folders.h"
#include "builds/build_record.h"
#include "image/descriptor.h"
#include "image/image_writer.h"
#include "support/fake_file_system.h"
#include "support/host_text.h"
#include "support/trace_capture.h"
#include "unpack/payload.h"

namespace {

const Utf16Text PARENT = U16("C:\\Users\\u\\AppData\\Local\\Tool");
// The folder already bears this build's name, whose digits are OWN in hexadecimal. The previous
// build shows only in the record and in the files it left.
const Utf16Text TARGET = PARENT + U16("\\app-00000000000000b2");
// Lies outside the parent, as the place links lead to. Because left() lists it too, a removal that
// followed a link would show up as a missing line.
const Utf16Text ELSEWHERE = U16("C:\\Users\\u\\Documents");
const Utf16Text APPLICATION = U16("zorbik.tool");
// Reads back in decimal: 0xb2 is the "build 178" of the expected records, and 0xa1 below is "build
// 161".
constexpr uint64_t OWN = 0xb2;
constexpr uint64_t PREVIOUS = 0xa1;
// When the previous build and this one put their files there.
constexpr uint64_t PREVIOUS_TIME = 133500000000000000ull;
// Later than PREVIOUS_TIME, so a time read back from a record tells which build's files it
// describes.
constexpr uint64_t OWN_TIME = 133600000000000000ull;
// The launcher's process, whose id names its temporary files.
constexpr uint32_t LAUNCHER = 4242;

// Takes a name relative to the build folder, with backslashes between its parts, just as the table
// and the record spell it.
Utf16Text in_target(const std::string& name) { return TARGET + U16("\\") + wide(name); }

struct File {
  std::string name;
  std::string bytes;
};

// This build's table, and its files as the unpack left them.
const std::vector<File> OWN_FILES = {{"app.exe", "the program, this build"},
                                     {"lib\\same.dll", "the same in both builds"}};
// The previous build's files this one lacks, each where a case changes it.
const File OLD = {"lib\\old.dll", "only in the previous build"};
// Its two folders hold nothing else, so removing it should empty both. OLD in contrast shares lib
// with same.dll, which keeps that folder in place.
const File DEEP = {"plugins\\extra\\x.dll", "a plug-in of the previous build"};

// An entry of a record as a test arranges it.
using Recorded = RecordedFile;

// Both builds' records carry the same application id, so a case can differ in the build number but
// not in the application.
std::vector<uint8_t> record_of(uint64_t build, const std::vector<Recorded>& entries) {
  return record_bytes(APPLICATION, build, entries);
}

// One launcher's view of one machine, from the unpack on.
struct Machine {
  // Must stay declared before fs, whose initializer starts a process in it; members are
  // initialized in the order of declaration.
  FakeWorld world;
  FakeFileSystem fs{world, world.start_process(U16("C:\\Users\\u\\Downloads\\tool.exe"), LAUNCHER)};
  std::unique_ptr<PayloadDescriptor> settings{new PayloadDescriptor()};
  std::unique_ptr<Payload> payload{new Payload()};
  // The payload's header points into this buffer, so it must not be changed once the constructor
  // has filled that header in.
  std::vector<uint8_t> table;
  BuildFolders folders;
  // The previous build's record.
  std::vector<Recorded> previous;
  // A process of the application's that holds a file open.
  std::unique_ptr<FakeFileSystem> holder;

  // Leaves the machine as if the unpack had just ended: this build's files stand in the folder and
  // its table describes them. The previous build's entries are gathered in memory only; no record
  // exists until a case or test writes one.
  Machine() {
    settings->options = DESCRIPTOR_OPTION_BUILD_FOLDER;
    // Copies the units alone and writes no terminator; what follows the text in the array is what
    // construction left there.
    std::copy(APPLICATION.begin(), APPLICATION.end(), settings->application_id);
    std::vector<TableEntry> entries;
    // The table and the files in the world come from the same list, so sizes and names agree until
    // a case changes a file.
    for (const File& file : OWN_FILES) {
      TableEntry entry;
      entry.size = file.bytes.size();
      // Turns each char into one unit, which suits the plain ASCII names used here.
      entry.name.assign(file.name.begin(), file.name.end());
      entries.push_back(entry);
      world.file(in_target(file.name), file.bytes, OWN_TIME);
    }
    // Has to be set before the table is serialized, since the flag travels in the bytes. back()
    // also requires that OWN_FILES is not empty.
    entries.back().flags |= ENTRY_FLAG_LAST;
    table = serialize_table(entries);
    payload->file_system = &fs;
    std::copy(TARGET.begin(), TARGET.end(), payload->target.units);
    // The first pointer is the start of the table and the other two are both its end, so no packed
    // content follows it. Must come after the table is assigned, or the pointers would refer to
    // the old buffer.
    payload->header = {table.size(), 0, table.data(), table.data() + table.size(),
                       table.data() + table.size()};
    // Takes the settings and the payload as they stand, so the options, the application id, the
    // target and the header all have to be filled in by now.
    find_build_folders(&folders, *settings, *payload);
    // What the previous build put there and this one holds too: the unpack made them this
    // build's, whatever the previous record says of them.
    recorded("app.exe", 21, PREVIOUS_TIME);
    // The two entries differ from the disk in different ways: app.exe is recorded with 21 bytes
    // where 23 stand, while same.dll has its true 23 bytes and only an earlier time. Neither may
    // be removed or traced.
    recorded("lib\\same.dll", OWN_FILES[1].bytes.size(), PREVIOUS_TIME);
  }

  // These arrays hang on raw pointers and come from plain C allocation, so they are given back
  // with std::free. A pointer that stayed null does no harm there.
  ~Machine() {
    NameIndex& index = folders.table_names.index;
    std::free(index.branches);
    std::free(index.names);
    std::free(index.name_units);
    std::free(payload->target_facts.entries);
  }

  // Only adds to the list in memory. The entry reaches the disk with the next
  // write_previous_record, so a call after that has no effect on the record already written.
  void recorded(const std::string& name, uint64_t size, uint64_t last_write) {
    previous.push_back({wide(name), size, last_write});
  }

  // A file of the previous build's, as it put it there, and listed in its record.
  void previous_file(const File& file) {
    world.file(in_target(file.name), file.bytes, PREVIOUS_TIME);
    // Uses the very size and time of the file just made, so the entry proves it unchanged. A case
    // that wants a changed file alters it after this call.
    recorded(file.name, file.bytes.size(), PREVIOUS_TIME);
  }

  // Opens the file from a second process whose image is app.exe inside the build folder. The share
  // flags decide the outcome: without shared deletion the launcher cannot remove the file, with it
  // the removal goes through.
  void hold(const std::string& name, uint32_t share) {
    holder.reset(new FakeFileSystem(world, world.start_process(TARGET + U16("\\app.exe"))));
    // Goes out of scope without being closed. The file stays open in the fake until release() ends
    // the process.
    FsHandle handle;
    FsOpen how = {FS_ACCESS_READ, share, FsCreate::open_existing, false, false};
    // A failed ASSERT leaves only this function; the test goes on, with the failure noted.
    ASSERT_TRUE(holder->open(in_target(name).c_str(), how, &handle).ok());
  }

  // Puts the bytes straight into the world, not through the launcher's file system, so a record
  // can be arranged for either build and with entries that do not match the disk.
  void write_record(uint64_t build, const std::vector<Recorded>& entries) {
    std::vector<uint8_t> bytes = record_of(build, entries);
    world.file(TARGET + U16("\\") + RECORD_FILE_NAME_WIDE, std::string(bytes.begin(), bytes.end()),
               PREVIOUS_TIME);
  }
  void write_previous_record() { write_record(PREVIOUS, previous); }

  // Everything below the parent (named from there) and elsewhere, one line each; the record
  // by its name alone.
  std::vector<std::string> left() const {
    // Turns what remains into text lines: a folder ends in a backslash, a link shows where it
    // leads, a file shows its content. One comparison thus covers removed, kept and altered
    // entries alike.
    std::vector<std::string> lines;
    for (const Utf16Text& root : {PARENT, ELSEWHERE}) {
      for (const FakeEntry& entry : world.entries(root)) {
        bool below_parent = root == PARENT;
        // The extra 1 skips the separator after the parent, so the path of lib becomes
        // "app-00000000000000b2\lib". It relies on entries() not listing the root itself, for
        // which substr would throw.
        std::string line = narrow(below_parent ? entry.path.substr(PARENT.size() + 1) : entry.path);
        // Compares the end of the line, so a record outside the build folder counts as well, while
        // "onefile-build.record.tmp4242" does not and shows its content. The length check comes
        // first because the subtraction would wrap on a shorter line.
        bool record = line.size() >= RECORD_FILE_NAME_UNITS &&
                      line.compare(line.size() - RECORD_FILE_NAME_UNITS, RECORD_FILE_NAME_UNITS,
                                   RECORD_FILE_NAME) == 0;
        // The marks are added only after the test for the record, which needs the bare name at the
        // end of the line. A folder in the record's place therefore still gets its backslash.
        if (entry.kind == PathKind::folder) line += "\\";
        if (entry.kind == PathKind::link) line += " -> " + narrow(entry.link_target);
        if (entry.kind == PathKind::file && !record) line += ": " + entry.bytes;
        lines.push_back(line);
      }
    }
    // Makes the result independent of the order in which the world lists its entries;
    // with_own_files sorts its lines the same way.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The application's process that held a file ends.
  void release() {
    // Ending the process drops its open handles. A file that was deleted while held with shared
    // deletion disappears only then, so this has to run before left() is compared.
    if (holder != nullptr) world.end_process(holder->own_process_id());
  }
};

// The folder as this build's unpack leaves it, its record in place unless the case says
// otherwise.
std::vector<std::string> with_own_files(std::vector<std::string> more, bool record = true) {
  std::vector<std::string> lines = {
      "app-00000000000000b2\\",
      "app-00000000000000b2\\app.exe: the program, this build",
      "app-00000000000000b2\\lib\\",
      "app-00000000000000b2\\lib\\same.dll: the same in both builds",
  };
  // Cases that spoil the record pass false and list what stands in its place themselves.
  if (record) lines.push_back("app-00000000000000b2\\onefile-build.record");
  lines.insert(lines.end(), more.begin(), more.end());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Spells the path out in full, as the trace line does, whereas the lines of left() start below the
// parent.
std::string kept(const std::string& name, const char* why) {
  return "update: kept '" + narrow(in_target(name)) + "': " + why;
}
std::string removed(const std::string& name) {
  return "update: removed '" + narrow(in_target(name)) +
         "': a file of the previous build that this one lacks";
}

// The texts are written out here instead of being asked from previous_file_reason, so a changed
// wording fails these cases as well.
constexpr const char* IN_USE = "a file of the previous build that is in use";
constexpr const char* BEHIND_LINK = "not where its name says (behind a link)";
constexpr const char* CHANGED = "changed since the previous build put it there";
constexpr const char* NOT_REMOVABLE = "a file of the previous build that cannot be removed";

struct TakeOverCase {
  const char* what;
  // Runs on a machine where the unpack is done but before the previous record is written, so what
  // it passes to recorded() still gets into that record.
  std::function<void(Machine&)> arrange;
  std::vector<std::string> left;  // beside this build's own files and its record
  // The complete trace in order. Empty means that the step must stay silent, as it does for files
  // that are gone already.
  std::vector<std::string> trace;
};

// Every removal the step makes has a case here where it must not happen.
TEST(RecordStep, APreviousBuildsFileGoesOnlyWhereItsRecordProvesItUnchanged) {
  const std::vector<TakeOverCase> cases = {
      {"unchanged: removed, its folder stays with this build's file in it",
       [](Machine& m) { m.previous_file(OLD); },
       {},
       {removed(OLD.name)}},
      {"this build's file that the unpack kept as the previous build put it: it stays",
       [](Machine& m) {
         // Makes same.dll match its previous entry exactly, with 23 bytes and PREVIOUS_TIME. Only
         // its place in this build's table now keeps it from being removed, and OLD shows that
         // removal still works beside it.
         m.world.set_times(in_target("lib\\same.dll"), 0, PREVIOUS_TIME);
         m.previous_file(OLD);
       },
       {},
       {removed(OLD.name)}},
      {"unchanged deep down: removed with the folders left empty",
       [](Machine& m) { m.previous_file(DEEP); },
       {},
       {removed(DEEP.name)}},
      {"the folders on the way hold the application's files: they stay",
       [](Machine& m) {
         m.previous_file(DEEP);
         // Keeps plugins in place while extra, emptied by the removal, goes: the clearing of
         // folders stops at the first one that still holds something.
         m.world.file(in_target("plugins\\mine.txt"), "the user's own");
       },
       {"app-00000000000000b2\\plugins\\",
        "app-00000000000000b2\\plugins\\mine.txt: the user's own"},
       {removed(DEEP.name)}},
      {"an empty folder of the application's beside it stays",
       [](Machine& m) {
         m.previous_file(DEEP);
         // The cache folder is empty, but it does not lie on the way to a recorded file. It stays,
         // and so keeps extra and plugins from counting as empty.
         m.world.folder(in_target("plugins\\extra\\cache"));
       },
       {"app-00000000000000b2\\plugins\\", "app-00000000000000b2\\plugins\\extra\\",
        "app-00000000000000b2\\plugins\\extra\\cache\\"},
       {removed(DEEP.name)}},
      {"grown since",
       [](Machine& m) {
         m.previous_file(OLD);
         // One byte longer under the same time, 27 bytes against the recorded 26, so the size
         // alone must give the change away.
         m.world.file(in_target(OLD.name), OLD.bytes + "!", PREVIOUS_TIME);
       },
       {"app-00000000000000b2\\lib\\old.dll: only in the previous build!"},
       {kept(OLD.name, CHANGED)}},
      {"written since with the same size",
       [](Machine& m) {
         m.previous_file(OLD);
         // The content and size still match, so a difference of one in the time has to be enough
         // to keep the file.
         m.world.set_times(in_target(OLD.name), 0, PREVIOUS_TIME + 1);
       },
       {"app-00000000000000b2\\lib\\old.dll: only in the previous build"},
       {kept(OLD.name, CHANGED)}},
      {"a symbolic link in its place, to a file with the recorded size and time",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.erase(in_target(OLD.name));
         // The file behind the link has the recorded size and time. If the link were followed, the
         // entry would look unchanged and something would be deleted; both the link and its target
         // have to stay.
         m.world.file(ELSEWHERE + U16("\\old.dll"), OLD.bytes, PREVIOUS_TIME);
         m.world.link(in_target(OLD.name), ELSEWHERE + U16("\\old.dll"),
                      FakeLinkKind::file_symlink);
       },
       {"app-00000000000000b2\\lib\\old.dll -> C:\\Users\\u\\Documents\\old.dll",
        "C:\\Users\\u\\Documents\\old.dll: only in the previous build"},
       {kept(OLD.name, CHANGED)}},
      {"a junction in its place",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.erase(in_target(OLD.name));
         m.world.folder(ELSEWHERE);
         // A junction stands for a folder and does not open as a file, so the reason is the one
         // for a file that could not be opened, not the one for a changed file.
         m.world.link(in_target(OLD.name), ELSEWHERE, FakeLinkKind::junction);
       },
       {"app-00000000000000b2\\lib\\old.dll -> C:\\Users\\u\\Documents"},
       {kept(OLD.name, IN_USE)}},
      {"a symbolic link to a folder in its place",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.erase(in_target(OLD.name));
         m.world.folder(ELSEWHERE);
         // Gives the same outcome as the junction, in contrast to the symbolic link to a file,
         // which does open as itself and is then found changed.
         m.world.link(in_target(OLD.name), ELSEWHERE, FakeLinkKind::folder_symlink);
       },
       {"app-00000000000000b2\\lib\\old.dll -> C:\\Users\\u\\Documents"},
       {kept(OLD.name, IN_USE)}},
      {"behind a junction on the way, unchanged where it leads",
       [](Machine& m) {
         m.previous_file(DEEP);
         m.world.erase(in_target("plugins"));
         // The recorded name still leads to a file with the recorded size and time, only through
         // the junction on plugins. Nothing but the place where the opened file really lies speaks
         // against removing it.
         m.world.file(ELSEWHERE + U16("\\extra\\x.dll"), DEEP.bytes, PREVIOUS_TIME);
         m.world.link(in_target("plugins"), ELSEWHERE, FakeLinkKind::junction);
       },
       {"app-00000000000000b2\\plugins -> C:\\Users\\u\\Documents",
        "C:\\Users\\u\\Documents\\extra\\",
        "C:\\Users\\u\\Documents\\extra\\x.dll: a plug-in of the previous build"},
       {kept(DEEP.name, BEHIND_LINK)}},
      {"a folder in its place, holding the application's files",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.erase(in_target(OLD.name));
         // The path makes old.dll a folder with a file in it. What the application keeps under a
         // recorded name must survive together with its content.
         m.world.file(in_target(OLD.name + "\\inner.txt"), "inside");
       },
       {"app-00000000000000b2\\lib\\old.dll\\",
        "app-00000000000000b2\\lib\\old.dll\\inner.txt: inside"},
       {kept(OLD.name, IN_USE)}},
      {"an empty folder in its place",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.erase(in_target(OLD.name));
         // Even an empty folder stays: the record speaks of a file there, so a folder under that
         // name is not the previous build's.
         m.world.folder(in_target(OLD.name));
       },
       {"app-00000000000000b2\\lib\\old.dll\\"},
       {kept(OLD.name, IN_USE)}},
      {"held open by the application without sharing its deletion",
       [](Machine& m) {
         m.previous_file(OLD);
         // Leaves out shared deletion, so the launcher's opening for removal is refused although
         // the size and time still match.
         m.hold(OLD.name, FS_SHARE_READ | FS_SHARE_WRITE);
       },
       {"app-00000000000000b2\\lib\\old.dll: only in the previous build"},
       {kept(OLD.name, IN_USE)}},
      {"held open by the application, sharing its deletion: gone once the application ends",
       [](Machine& m) {
         m.previous_file(OLD);
         // The removal succeeds and is traced at once, while the name may linger until the holder
         // ends. That is why the case expects nothing left only after release().
         m.hold(OLD.name, FS_SHARE_ALL);
       },
       {},
       {removed(OLD.name)}},
      {"read-only",
       [](Machine& m) {
         m.previous_file(OLD);
         // The size and time still match, so the file is chosen for removal and the deletion
         // itself is refused. This gives the reason that no earlier look can give.
         m.world.set_attributes(in_target(OLD.name), PATH_ATTRIBUTE_READ_ONLY);
       },
       {"app-00000000000000b2\\lib\\old.dll: only in the previous build"},
       {kept(OLD.name, NOT_REMOVABLE)}},
      {"the application's own files named like the previous build's, not in its record",
       [](Machine& m) {
         // Both files have the content and time of the previous build's, but recorded() is not
         // called for them. A likeness without an entry gives no right to remove.
         m.world.file(in_target("lib\\old.dll"), OLD.bytes, PREVIOUS_TIME);
         m.world.file(in_target("plugins\\extra\\x.dll"), DEEP.bytes, PREVIOUS_TIME);
       },
       {"app-00000000000000b2\\lib\\old.dll: only in the previous build",
        "app-00000000000000b2\\plugins\\", "app-00000000000000b2\\plugins\\extra\\",
        "app-00000000000000b2\\plugins\\extra\\x.dll: a plug-in of the previous build"},
       {}},
      {"a copy with its time under a name of the application's: only the recorded name goes",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.file(in_target("backup\\old.dll"), OLD.bytes, PREVIOUS_TIME);
       },
       {"app-00000000000000b2\\backup\\",
        "app-00000000000000b2\\backup\\old.dll: only in the previous build"},
       {removed(OLD.name)}},
      {"a hard-linked copy: its recorded name goes, the application's name keeps the content",
       [](Machine& m) {
         m.previous_file(OLD);
         m.world.file(ELSEWHERE + U16("\\old.dll"), OLD.bytes, PREVIOUS_TIME);
         // Both names report two links, so the case shows that a link count above one does not
         // hold back the removal of the recorded name.
         m.world.set_hard_links(in_target(OLD.name), 2);
         m.world.set_hard_links(ELSEWHERE + U16("\\old.dll"), 2);
       },
       {"C:\\Users\\u\\Documents\\old.dll: only in the previous build"},
       {removed(OLD.name)}},
      {"gone already, or a file where its folder was",
       [](Machine& m) {
         // Enters both files in the record without creating them. OLD is simply missing, while the
         // path of DEEP is cut off by a file named plugins; both count as gone and leave no trace.
         m.recorded(OLD.name, OLD.bytes.size(), PREVIOUS_TIME);
         m.recorded(DEEP.name, DEEP.bytes.size(), PREVIOUS_TIME);
         m.world.file(in_target("plugins"), "a file where a folder was");
       },
       {"app-00000000000000b2\\plugins: a file where a folder was"},
       {}},
  };
  for (const TakeOverCase& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    c.arrange(m);
    // Has to follow arrange, which fills the list that is written here.
    m.write_previous_record();
    // Empties the capture, so the comparison after the step sees only the step's own lines.
    take_trace_lines();
    settle_build_record(m.folders, false);
    EXPECT_EQ(take_trace_lines(), c.trace);
    m.release();
    // Compared after release(), when a file deleted under an open handle has really gone.
    // with_own_files also demands that the new record is there.
    EXPECT_EQ(m.left(), with_own_files(c.left));
  }
}

// The record as written: this application and build, every table entry in table order with
// its size from the table and its time as the file stands.
std::vector<std::string> read_back(const std::string& bytes) {
  RecordHeader header;
  const uint8_t* start = reinterpret_cast<const uint8_t*>(bytes.data());
  // Returns a line instead of failing, so bytes that are no record show up as an ordinary mismatch
  // in the caller's comparison.
  if (!read_record(start, bytes.size(), &header)) return {"not a record"};
  std::vector<std::string> lines = {
      narrow(Utf16Text(header.application_id, header.application_id_units)) + " build " +
      std::to_string(header.build)};
  const uint8_t* cursor = header.first_entry;
  // The entries have no fixed length: each call moves the cursor past one of them, and the count
  // in the header says when to stop.
  for (uint64_t i = 0; i < header.entries; ++i) {
    RecordEntry entry;
    next_record_entry(&cursor, &entry);
    Utf16Text name;
    for (uint32_t u = 0; u < entry.name_units; ++u) {
      // Joins two bytes, low one first, without assuming that the name is aligned for 16-bit
      // reads. The bytes 0x61 and 0 give 0x61, the letter a.
      name += static_cast<Utf16>(entry.name[2 * u] | entry.name[2 * u + 1] << 8);
    }
    lines.push_back(narrow(name) + " " + std::to_string(entry.size) + " " +
                    std::to_string(entry.last_write));
  }
  return lines;
}

// Both contents are 23 bytes long, and 178 is 0xb2 in decimal. The times are those on the files,
// since the table supplies only the sizes.
const std::vector<std::string> OWN_RECORD = {"zorbik.tool build 178",
                                             "app.exe 23 " + std::to_string(OWN_TIME),
                                             "lib\\same.dll 23 " + std::to_string(OWN_TIME)};

struct RecordCase {
  const char* what;
  bool cache_hit;
  std::function<void(Machine&)> arrange;
  std::vector<std::string> record;  // as read back after the step; empty where there is none
};

TEST(RecordStep, TheRecordIsWrittenAndReadsBackAsTheFilesStand) {
  const Utf16Text record_path = TARGET + U16("\\") + RECORD_FILE_NAME_WIDE;
  // The time 1 marks these entries as old. If the step writes anew they turn into OWN_TIME, and if
  // it leaves the record alone the 1 is still there, which is how the cases tell the two apart.
  auto own_record_with_stale_times = [](Machine& m) {
    m.write_record(OWN, {{U16("app.exe"), 23, 1}, {U16("lib\\same.dll"), 23, 1}});
  };
  const std::vector<RecordCase> cases = {
      {"after an unpack into the previous build's folder", false,
       [](Machine& m) { m.write_previous_record(); }, OWN_RECORD},
      {"a warm start over the previous build's record", true,
       [](Machine& m) { m.write_previous_record(); }, OWN_RECORD},
      {"after an unpack without a record", false, [](Machine&) {}, OWN_RECORD},
      {"a warm start without a record", true, [](Machine&) {}, OWN_RECORD},
      {"after an unpack over its own record", false, own_record_with_stale_times, OWN_RECORD},
      // The header alone is read: the entries stay as they were.
      {"a warm start with its own record",
       true,
       own_record_with_stale_times,
       {"zorbik.tool build 178", "app.exe 23 1", "lib\\same.dll 23 1"}},
      {"a damaged record in its place", false,
       [record_path](Machine& m) { m.world.file(record_path, "not a record"); }, OWN_RECORD},
      {"a file of the table missing: no record at all",
       false,
       [](Machine& m) { m.world.erase(in_target("lib\\same.dll")); },
       {}},
      {"a file of the table missing, the previous build's record stays",
       false,
       [](Machine& m) {
         // Here the record is written before the file is taken away, so it must come through the
         // failed attempt with its 21 bytes for app.exe and its earlier times.
         m.write_previous_record();
         m.world.erase(in_target("app.exe"));
       },
       {"zorbik.tool build 161", "app.exe 21 " + std::to_string(PREVIOUS_TIME),
        "lib\\same.dll 23 " + std::to_string(PREVIOUS_TIME)}},
      {"a folder where a file of the table was: it still has a time",
       false,
       [](Machine& m) {
         m.world.erase(in_target("app.exe"));
         m.world.folder(in_target("app.exe"));
         // The offset of 7 shows that the time is read from the folder now standing there. The
         // size in the record remains 23, because it comes from the table.
         m.world.set_times(in_target("app.exe"), 0, OWN_TIME + 7);
       },
       {"zorbik.tool build 178", "app.exe 23 " + std::to_string(OWN_TIME + 7),
        "lib\\same.dll 23 " + std::to_string(OWN_TIME)}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    c.arrange(m);
    take_trace_lines();
    settle_build_record(m.folders, c.cache_hit);
    // Holds for every case: the previous entries name only files of this build, so nothing is
    // removed, and a table file that is missing is passed over without a line.
    EXPECT_EQ(take_trace_lines(), std::vector<std::string>());
    // An empty expectation stands for no record on disk, which is why such a case is not read
    // back.
    EXPECT_EQ(m.world.exists(record_path), !c.record.empty());
    if (!c.record.empty()) {
      EXPECT_EQ(read_back(m.world.bytes(record_path)), c.record);
    }
    // Nothing under the record's temporary name, nor anywhere but the record.
    for (const std::string& line : m.left()) {
      EXPECT_EQ(line.find(".tmp"), std::string::npos) << line;
    }
  }
}

// A link in the record's place is neither read nor written through: the new record takes the
// link's own place, and what it led to stays as it was.
TEST(RecordStep, ALinkInTheRecordsPlaceIsReplacedAsItself) {
  for (bool cache_hit : {false, true}) {
    SCOPED_TRACE(cache_hit ? "a warm start" : "after an unpack");
    Machine m;
    const Utf16Text record_path = TARGET + U16("\\") + RECORD_FILE_NAME_WIDE;
    const Utf16Text outside = ELSEWHERE + U16("\\") + RECORD_FILE_NAME_WIDE;
    // A valid record of this very build waits behind the link. A warm start that read through it
    // would be content and write nothing, so finding a fresh record proves that the link was not
    // followed.
    std::vector<uint8_t> own =
        record_of(OWN, {{U16("app.exe"), 23, 1}, {U16("lib\\same.dll"), 23, 1}});
    m.world.file(outside, std::string(own.begin(), own.end()));
    m.world.link(record_path, outside, FakeLinkKind::file_symlink);
    settle_build_record(m.folders, cache_hit);
    EXPECT_EQ(take_trace_lines(), std::vector<std::string>());
    EXPECT_EQ(read_back(m.world.bytes(record_path)), OWN_RECORD);
    EXPECT_EQ(m.world.bytes(outside), std::string(own.begin(), own.end()));
    // The record inside the folder is listed without an arrow, so it is now a plain file and no
    // longer a link.
    EXPECT_EQ(m.left(), with_own_files({"C:\\Users\\u\\Documents\\onefile-build.record"}));
  }
}

TEST(RecordStep, WithoutTheBuildFolderSettingNothingIsReadOrWritten) {
  Machine m;
  m.previous_file(OLD);
  m.write_previous_record();
  std::vector<std::string> before = m.left();
  m.settings->options = 0;
  // The constructor already found the folders with the setting on, so they must be found again for
  // the cleared option to take effect.
  find_build_folders(&m.folders, *m.settings, *m.payload);
  // Counted after the folders are found, so that the comparison covers the calls of the step
  // alone. An unchanged count also excludes mere looks, which left() could not show.
  uint64_t calls = m.fs.calls();
  settle_build_record(m.folders, false);
  EXPECT_EQ(m.fs.calls(), calls);
  EXPECT_EQ(m.left(), before);
  EXPECT_EQ(take_trace_lines(), std::vector<std::string>());
}

struct UnwritableCase {
  const char* what;
  std::function<void(Machine&)> arrange;
  std::vector<std::string> left;  // beside this build's own files
  // False only where the arrangement itself takes the previous record away.
  bool previous_record_stays;
};

// The previous build's record stays where the new one cannot take its place, so the next start
// removes and writes again; nothing it could remove stays under the temporary name.
TEST(RecordStep, ARecordThatCannotBeWrittenIsTraced) {
  const Utf16Text record_path = TARGET + U16("\\") + RECORD_FILE_NAME_WIDE;
  // The temporary name is the record's own with .tmp and the launcher's process id, here LAUNCHER.
  const Utf16Text temporary = record_path + U16(".tmp4242");
  const std::vector<UnwritableCase> cases = {
      {"a folder in the record's place",
       [record_path](Machine& m) {
         m.world.erase(record_path);
         // Puts a folder with a file in it where the record belongs. A file cannot take its place,
         // and the user's file has to survive the attempt.
         m.world.file(record_path + U16("\\mine.txt"), "the user's");
       },
       {"app-00000000000000b2\\onefile-build.record\\",
        "app-00000000000000b2\\onefile-build.record\\mine.txt: the user's"},
       false},
      {"the record read-only",
       [record_path](Machine& m) { m.world.set_attributes(record_path, PATH_ATTRIBUTE_READ_ONLY); },
       {"app-00000000000000b2\\onefile-build.record"},
       true},
      {"the record held open without sharing its deletion",
       [](Machine& m) { m.hold(RECORD_FILE_NAME, FS_SHARE_READ); },
       {"app-00000000000000b2\\onefile-build.record"},
       true},
      {"a read-only file under the temporary name",
       [temporary](Machine& m) {
         m.world.file(temporary, "stale");
         // The leftover cannot be opened for writing or deleted, so the new record has nowhere to
         // be prepared. It stays with its old content and the record beside it is not touched.
         m.world.set_attributes(temporary, PATH_ATTRIBUTE_READ_ONLY);
       },
       {"app-00000000000000b2\\onefile-build.record",
        "app-00000000000000b2\\onefile-build.record.tmp4242: stale"},
       true},
  };
  for (const UnwritableCase& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    // Written before arrange, the other way round from the take-over cases, because these
    // arrangements change or hold the record itself.
    m.write_previous_record();
    c.arrange(m);
    take_trace_lines();
    settle_build_record(m.folders, false);
    // Exactly one line is expected, whichever part of the writing failed. Nothing else is traced,
    // because the previous record names only files of this build.
    EXPECT_EQ(take_trace_lines(),
              std::vector<std::string>{"update: no record written in '" + narrow(TARGET) +
                                       "': it cannot be written"});
    m.release();
    EXPECT_EQ(m.left(), with_own_files(c.left, false));
    if (c.previous_record_stays) {
      EXPECT_EQ(read_back(m.world.bytes(record_path))[0], "zorbik.tool build 161");
    }
  }
}

}  // namespace
