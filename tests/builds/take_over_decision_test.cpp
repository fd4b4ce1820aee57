/*
 * Checks the decisions that let a new build take over the folder of an earlier one, with facts
 * given as plain values. They follow the order of a take-over: sort the sibling folders, pick the
 * newest, see whether something still runs in it, compare each name to be written with what stands
 * there, and weigh the results into one verdict. Most tests are tables whose rows change one fact
 * against a neighbour. Names, paths and entries are passed as pointers with lengths, so the texts
 * they refer to have to outlive the calls.
 */
#include "builds/take_over_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/stamp.h"

namespace {

using Text = std::basic_string<Utf16>;

// Copies unit by unit up to the closing zero, because Utf16 need not be the same type as the
// char16_t of the literals.
Text text_of(const char16_t* units) {
  Text text;
  for (; *units != 0; ++units) text.push_back(static_cast<Utf16>(*units));
  return text;
}

PathFacts facts_of(PathKind kind, uint64_t size = 0, uint64_t last_write = 0) {
  return {kind, 0, size, last_write, 1};
}

TEST(TakeOverDecision, OnlyPlainFoldersNamedLikeThisBuildAreOtherBuilds) {
  const Text prefix = text_of(u"app-");
  const Text own = text_of(u"app-0123456789abcdef");
  // Holds pointers into prefix and own, which must therefore stay alive and unchanged as long as
  // the naming is used.
  const BuildNaming naming = {prefix.data(), prefix.size(), own.data(), own.size()};
  struct Case {
    const char16_t* name;
    PathKind kind;
    Sibling sibling;
  };
  // A build's folder is the prefix and exactly 16 hexadecimal digits, with ASCII letters in either
  // case. The name ending in abcde has only 15, and the one ending in abcdeg has 16 characters,
  // but g is no digit. The .old suffix counts only behind this build's own name, and a file or
  // link does not count under any name.
  const Case cases[] = {
      {u"app-0123456789abcdef", PathKind::folder, Sibling::own},
      {u"APP-0123456789ABCDEF", PathKind::folder, Sibling::own},
      {u"app-00000000000000a1", PathKind::folder, Sibling::build},
      {u"App-00000000000000A1", PathKind::folder, Sibling::build},
      {u"app-00000000000000a1", PathKind::file, Sibling::other},
      {u"app-00000000000000a1", PathKind::link, Sibling::other},
      {u"app-0123456789abcdef.old4242", PathKind::folder, Sibling::own_in_removal},
      {u"app-0123456789abcdef.old4242", PathKind::link, Sibling::other},
      {u"app-00000000000000a1.old4242", PathKind::folder, Sibling::other},
      {u"app-0123456789abcdef.tmp4242", PathKind::folder, Sibling::other},
      {u"app-0123456789abcde", PathKind::folder, Sibling::other},
      {u"app-0123456789abcdeg", PathKind::folder, Sibling::other},
      {u"cache", PathKind::folder, Sibling::other},
      {u"other-00000000000000a1", PathKind::folder, Sibling::other},
  };
  for (const Case& c : cases) {
    Text name = text_of(c.name);
    // Narrows each unit for the failure message, which works because the names in the table are
    // ASCII.
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(classify_sibling(name.data(), name.size(), facts_of(c.kind), naming), c.sibling);
  }
  // Letters beyond ASCII are compared exactly: a case-only rename of such a name is another
  // application's naming.
  const Text wide_prefix = text_of(u"\u00e4pp-");
  const Text wide_own = text_of(u"\u00e4pp-0123456789abcdef");
  const BuildNaming wide = {wide_prefix.data(), wide_prefix.size(), wide_own.data(),
                            wide_own.size()};
  // The digits are valid and the kind is a folder, so only the capital letter at the front can
  // make the name foreign.
  Text upper = text_of(u"\u00c4pp-00000000000000a1");
  EXPECT_EQ(classify_sibling(upper.data(), upper.size(), facts_of(PathKind::folder), wide),
            Sibling::other);
}

TEST(TakeOverDecision, TheNewestWrittenFolderIsTriedFirst) {
  struct Case {
    const char* what;
    std::vector<uint64_t> written;
    std::vector<bool> tried;
    uint32_t next;
  };
  // A result equal to the number of folders means that there is none left to try: two folders that
  // were both tried give 2, and an empty list gives 0.
  const Case cases[] = {
      {"none", {}, {}, 0},
      {"the newest", {5, 9, 7}, {false, false, false}, 1},
      {"the newest not tried", {5, 9, 7}, {false, true, false}, 2},
      {"every one tried", {5, 9}, {true, true}, 2},
      {"equal times: the first listed", {4, 4}, {false, false}, 0},
      // An older build's folder that the clean-up emptied last reads as the newest.
      {"by the folder's time, not the build's", {200, 100}, {false, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The decision wants a plain bool array, which std::vector<bool> cannot supply, so the flags
    // are copied. The array limits a case to 8 folders.
    bool tried[8] = {};
    for (size_t i = 0; i < c.tried.size(); ++i) tried[i] = c.tried[i];
    EXPECT_EQ(
        next_take_over_candidate(c.written.data(), tried, static_cast<uint32_t>(c.written.size())),
        c.next);
  }
}

TEST(TakeOverDecision, OwnFolderIsTakenBackUnlessItsRemoverRuns) {
  // With the first argument false there is nothing to take back, whatever the second says. Only
  // when it is true does a running remover make a difference.
  EXPECT_EQ(take_back_own_folder(false, false), TakeBack::nothing);
  EXPECT_EQ(take_back_own_folder(false, true), TakeBack::nothing);
  EXPECT_EQ(take_back_own_folder(true, true), TakeBack::remover_runs);
  EXPECT_EQ(take_back_own_folder(true, false), TakeBack::take_back);
}

TEST(TakeOverDecision, AProgramRunsInsideByItsPathOrTheFoldersResolvedOne) {
  const Text folder = text_of(u"C:\\Users\\u\\AppData\\Local\\app-00000000000000a1");
  // Carries the long prefix, while the image path used against it does not, and inside_long has it
  // the other way round. The prefix must therefore be left out of the comparison on both sides.
  const Text resolved = text_of(u"\\\\?\\D:\\moved\\app-00000000000000a1");
  const Text inside = text_of(u"C:\\Users\\u\\AppData\\Local\\app-00000000000000a1\\bin\\a.exe");
  const Text inside_upper =
      text_of(u"C:\\USERS\\U\\APPDATA\\LOCAL\\APP-00000000000000A1\\bin\\a.exe");
  const Text inside_long =
      text_of(u"\\\\?\\C:\\Users\\u\\AppData\\Local\\app-00000000000000a1\\a.exe");
  const Text inside_resolved = text_of(u"D:\\moved\\app-00000000000000a1\\a.exe");
  // The folder's path is a pure text prefix of this one, since a10 starts with a1. A match
  // therefore needs a separator right after the folder's name.
  const Text longer_name = text_of(u"C:\\Users\\u\\AppData\\Local\\app-00000000000000a10\\a.exe");
  const Text elsewhere = text_of(u"C:\\Windows\\explorer.exe");
  struct Case {
    const char* what;
    std::vector<ProcessImage> processes;
    bool listed;
    bool with_resolved;
    bool runs;
  };
  // A null image stands for a process whose path could not be had, and gets the length 0.
  auto process = [](uint32_t id, const Text* image) {
    return ProcessImage{id, image == nullptr ? nullptr : image->data(),
                        image == nullptr ? 0 : image->size()};
  };
  // Without a process list the answer is that something runs, even though no process is named: not
  // knowing must hold back the take-over. A single process without a path does not have that
  // effect.
  const Case cases[] = {
      {"nothing inside", {process(8, &elsewhere)}, true, true, false},
      {"a program inside", {process(8, &elsewhere), process(9, &inside)}, true, true, true},
      {"letters in another case", {process(9, &inside_upper)}, true, true, true},
      {"an image path with the long prefix", {process(9, &inside_long)}, true, true, true},
      {"inside the folder a link above it leads to",
       {process(9, &inside_resolved)},
       true,
       true,
       true},
      {"the same without the resolved path", {process(9, &inside_resolved)}, true, false, false},
      {"a folder whose name only starts the same", {process(9, &longer_name)}, true, true, false},
      {"this launcher itself", {process(7, &inside)}, true, true, false},
      {"the idle process", {process(0, &inside)}, true, true, false},
      // An elevated helper cannot be asked, and counts as not running from it.
      {"a process that cannot be opened", {process(9, nullptr)}, true, true, false},
      {"no list", {}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 7 is this launcher's own process id. The row with process 7 inside the folder expects
    // false, as the launcher must not block itself.
    EXPECT_EQ(program_runs_inside(c.processes.data(), static_cast<uint32_t>(c.processes.size()),
                                  c.listed, 7, folder.data(), folder.size(),
                                  c.with_resolved ? resolved.data() : nullptr,
                                  c.with_resolved ? resolved.size() : 0),
              c.runs);
  }
}

TEST(TakeOverDecision, AFolderInUseSaysWhy) {
  // With both running, the launcher is the reason given; the program is named only when no
  // launcher runs.
  EXPECT_EQ(folder_use(true, true), FolderUse::launcher_running);
  EXPECT_EQ(folder_use(false, true), FolderUse::program_running);
  EXPECT_EQ(folder_use(false, false), FolderUse::idle);
  EXPECT_EQ(folder_use_reason(FolderUse::idle), nullptr);
  EXPECT_STREQ(folder_use_reason(FolderUse::launcher_running),
               "a launcher of that build is running");
  EXPECT_STREQ(folder_use_reason(FolderUse::program_running), "a program inside it is running");
}

constexpr uint64_t PREVIOUS_TIME = 133400000000000123ull;
constexpr uint32_t CHECKSUM = 0x0badf00d;
const uint8_t NAME[] = {'x', 0};

TEST(TakeOverDecision, EveryNameThisBuildWritesIsFreeThePreviousBuildsOrAlreadyThisBuilds) {
  // This build's file has 300 bytes and the recorded one 200, so the size alone already tells
  // which of the two a row describes.
  const FileEntry entry = {0, CHECKSUM, 300, NAME, 1, nullptr, 0};
  const FileEntry unstamped = {0, 0, 300, NAME, 1, nullptr, 0};
  const RecordEntry recorded = {NAME, 1, 200, PREVIOUS_TIME};
  // Stamped on another time than the recorded one. The decision is not told that time, so it has
  // to recognise the file by the checksum carried in the stamp.
  const uint64_t this_stamp = stamp_last_write_time(PREVIOUS_TIME + 99999999, CHECKSUM);
  struct Case {
    const char* what;
    FileEntry entry;
    PathFacts facts;
    bool recorded;
    TakeOverEntry verdict;
  };
  PathFacts read_only = facts_of(PathKind::file, 200, PREVIOUS_TIME);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  // Equal to the unchanged file in size and time; only the flag differs, so the row shows that
  // being reached through a link is enough to block.
  PathFacts behind_link = facts_of(PathKind::file, 200, PREVIOUS_TIME);
  behind_link.through_link = true;
  PathFacts junction = facts_of(PathKind::link);
  junction.reparse_tag = PATH_REPARSE_TAG_MOUNT_POINT;
  // A junction carries the directory attribute as well as its tag, and has to block as a link
  // does.
  junction.attributes = PATH_ATTRIBUTE_DIRECTORY;
  // What is already this build's is accepted with or without a record entry. The previous build's
  // file needs an entry with the same size and time: 201 bytes, or a time later by one, blocks.
  // The unstamped row has the right size but a checksum of 0, so its time proves nothing.
  const Case cases[] = {
      {"nothing there", entry, facts_of(PathKind::absent), true, TakeOverEntry::free},
      // The application's own file where this build puts a folder: passed over as missing.
      {"a file where a folder on the way should be", entry, facts_of(PathKind::parent_is_file),
       false, TakeOverEntry::free},
      {"the previous build's file, unchanged", entry, facts_of(PathKind::file, 200, PREVIOUS_TIME),
       true, TakeOverEntry::previous_unchanged},
      {"the same, read-only", entry, read_only, true, TakeOverEntry::previous_unchanged},
      {"already this build's", entry, facts_of(PathKind::file, 300, this_stamp), false,
       TakeOverEntry::already_this_builds},
      {"already this build's, and recorded with other facts", entry,
       facts_of(PathKind::file, 300, this_stamp), true, TakeOverEntry::already_this_builds},
      {"the application's own file", entry, facts_of(PathKind::file, 200, PREVIOUS_TIME), false,
       TakeOverEntry::blocks},
      {"the previous build's file, grown", entry, facts_of(PathKind::file, 201, PREVIOUS_TIME),
       true, TakeOverEntry::blocks},
      {"the previous build's file, touched", entry,
       facts_of(PathKind::file, 200, PREVIOUS_TIME + 1), true, TakeOverEntry::blocks},
      {"this build's size and stamp, but no checksum to stamp with", unstamped,
       facts_of(PathKind::file, 300, stamp_last_write_time(PREVIOUS_TIME, 0)), false,
       TakeOverEntry::blocks},
      {"a folder where this build puts a file", entry, facts_of(PathKind::folder), true,
       TakeOverEntry::blocks},
      {"a symbolic link in its place", entry, facts_of(PathKind::link, 200, PREVIOUS_TIME), true,
       TakeOverEntry::blocks},
      {"a junction in its place", entry, junction, true, TakeOverEntry::blocks},
      {"the previous build's file behind a link", entry, behind_link, true, TakeOverEntry::blocks},
      {"something unreadable, or held without sharing", entry, facts_of(PathKind::unreadable), true,
       TakeOverEntry::blocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null pointer tells the decision that the previous record has no entry for this name.
    EXPECT_EQ(take_over_entry(c.entry, c.facts, c.recorded ? &recorded : nullptr), c.verdict);
  }
}

TEST(TakeOverDecision, TheFirstFactAgainstTheTakeOverDecides) {
  struct Case {
    const char* what;
    TakeOverFacts facts;
    TakeOver verdict;
  };
  // The rows stack several facts against the take-over to show their order. Without a record the
  // next candidate is tried, although a launcher also runs there. A false second flag then
  // outranks the running launcher, and a running program outranks the file in the way, which is
  // reported only for an idle folder.
  const Case cases[] = {
      {"every fact for it", {true, true, FolderUse::idle, true}, TakeOver::rename},
      {"no record of this application",
       {false, false, FolderUse::launcher_running, false},
       TakeOver::next_candidate},
      {"another launcher is taking it over",
       {true, false, FolderUse::launcher_running, false},
       TakeOver::another_taking_over},
      {"a launcher of that build runs",
       {true, true, FolderUse::launcher_running, true},
       TakeOver::in_use},
      {"a program inside runs", {true, true, FolderUse::program_running, false}, TakeOver::in_use},
      {"a file in the way", {true, true, FolderUse::idle, false}, TakeOver::not_the_packages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(take_over_verdict(c.facts), c.verdict);
  }
}

}  // namespace
