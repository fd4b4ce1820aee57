/*
 * Runs the decisions about a build's record through tables of plain values: which step the record
 * needs, what becomes of a file the previous build listed, and which kinds of entry a record can
 * list. The facts are handed over ready made, so no folder, real or fake, is set up. A row differs
 * from its neighbours in the fact under test, which shows which fact wins when several speak at
 * once. The reason text is always asked for with the outcome just decided, so the two are checked
 * as a pair.
 */
#include "builds/record_decision.h"

#include <gtest/gtest.h>

#include "fs/file_system.h"

namespace {

constexpr uint64_t OWN = 0x00000000000000b2ull;
constexpr uint64_t PREVIOUS = 0x00000000000000a1ull;
// The default write time in facts_of and the one in the recorded entry. Default facts therefore
// match the record, and a case breaks the match by changing one value, such as WRITTEN + 1.
constexpr uint64_t WRITTEN = 133400000000000123ull;
// Three UTF-16 units, low byte first, in six bytes. The entry built from it counts units, so its
// length is 3 and not 6.
const uint8_t NAME[] = {'o', 0, 'l', 0, 'd', 0};

PathFacts facts_of(PathKind kind, uint64_t size = 64, uint64_t last_write = WRITTEN) {
  return {kind, 0, size, last_write, 1};
}

TEST(RecordDecision, TheRecordIsWrittenAfterEveryUnpackAndThePreviousFilesGoFirst) {
  struct Case {
    const char* what;
    RecordFacts facts;
    RecordStep step;
  };
  // The fifth value is the build the found record names and the sixth is this build. The last row
  // still carries PREVIOUS, yet expects a plain write: its fourth flag is false, so the build
  // number must not count.
  const Case cases[] = {
      {"no build folder", {false, false, false, true, PREVIOUS, OWN}, RecordStep::nothing},
      {"a warm start with its own record", {true, true, true, true, OWN, OWN}, RecordStep::nothing},
      {"a warm start without one", {true, true, false, false, 0, OWN}, RecordStep::write},
      {"a warm start with the previous build's record",
       {true, true, false, true, PREVIOUS, OWN},
       RecordStep::remove_previous_and_write},
      {"an unpack into a taken-over folder",
       {true, false, false, true, PREVIOUS, OWN},
       RecordStep::remove_previous_and_write},
      {"an unpack over its own record", {true, false, false, true, OWN, OWN}, RecordStep::write},
      {"no record, or another application's",
       {true, false, false, false, PREVIOUS, OWN},
       RecordStep::write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(record_step(c.facts), c.step);
  }
}

// The step looks in turn: the name opened as itself, then where it is, then its facts through
// the handle; the reason names the first look that fails.
TEST(RecordDecision, APreviousFileGoesOnlyUnchangedAndUnderItsOwnName) {
  // Size 64 and time WRITTEN equal the defaults of facts_of, so facts_of(PathKind::file) stands
  // for an unchanged file.
  const RecordEntry recorded = {NAME, 3, 64, WRITTEN};
  constexpr const char* IN_USE = "a file of the previous build that is in use";
  constexpr const char* BEHIND_LINK = "not where its name says (behind a link)";
  constexpr const char* CHANGED = "changed since the previous build put it there";
  struct Case {
    const char* what;
    bool in_table;
    PreviousLook look;
    PathFacts facts;
    PreviousFile outcome;
    const char* reason;
  };
  // Stands in where the look yields no facts. Paired with absent, elsewhere or not_opened it must
  // not sway the outcome; paired with in_place it counts as changed, because nothing proves the
  // file unchanged.
  const PathFacts none = facts_of(PathKind::unreadable, 0, 0);
  PathFacts read_only = facts_of(PathKind::file);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  // Keeps the recorded size and time, so only the kind, the attribute and the tag can tell the
  // link from the file it replaced.
  PathFacts file_link = facts_of(PathKind::link);
  file_link.attributes = FS_ATTRIBUTE_REPARSE_POINT;
  file_link.reparse_tag = PATH_REPARSE_TAG_SYMLINK;
  // Membership in this build's table comes before everything else: the first row has size 1 and
  // time 1, which match nothing recorded, and is still this build's own.
  const Case cases[] = {
      {"this build holds it too", true, PreviousLook::in_place, facts_of(PathKind::file, 1, 1),
       PreviousFile::this_builds, nullptr},
      {"this build holds it, not looked at", true, PreviousLook::absent, none,
       PreviousFile::this_builds, nullptr},
      {"unchanged", false, PreviousLook::in_place, facts_of(PathKind::file), PreviousFile::remove,
       nullptr},
      // Its removal then fails on a system that refuses to delete a read-only file.
      {"unchanged and read-only", false, PreviousLook::in_place, read_only, PreviousFile::remove,
       nullptr},
      {"gone already, or a file where a folder on the way should be", false, PreviousLook::absent,
       none, PreviousFile::gone, nullptr},
      {"grown", false, PreviousLook::in_place, facts_of(PathKind::file, 65),
       PreviousFile::kept_changed, CHANGED},
      {"touched", false, PreviousLook::in_place, facts_of(PathKind::file, 64, WRITTEN + 1),
       PreviousFile::kept_changed, CHANGED},
      {"a symbolic link to a file in its place, with the file's size and time", false,
       PreviousLook::in_place, file_link, PreviousFile::kept_changed, CHANGED},
      {"opened in place, its facts unreadable", false, PreviousLook::in_place, none,
       PreviousFile::kept_changed, CHANGED},
      {"behind a link, or where it is cannot be had", false, PreviousLook::elsewhere, none,
       PreviousFile::kept_behind_link, BEHIND_LINK},
      {"a folder, a junction or a link to a folder where the file was, or held open without "
       "sharing its deletion",
       false, PreviousLook::not_opened, none, PreviousFile::kept_in_use, IN_USE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviousFile outcome = previous_file(c.in_table, c.look, c.facts, recorded);
    EXPECT_EQ(outcome, c.outcome);
    const char* reason = previous_file_reason(outcome);
    // EXPECT_STREQ takes two null pointers as equal and a null against a text as different, so the
    // nullptr rows prove that no reason is given.
    EXPECT_STREQ(reason, c.reason);
    // What stays is not listed again: the next start takes it for the application's own.
    EXPECT_FALSE(record_lists_previous_file(outcome, true));
  }
  // No row above yields this outcome, since it depends on a deletion that was tried and refused.
  // Its text is therefore checked by itself.
  EXPECT_STREQ(previous_file_reason(PreviousFile::kept_not_removable),
               "a file of the previous build that cannot be removed");
}

// Folders and links pass because they too have a write time to list. A single entry without one,
// be it missing, below a file or unreadable, rules out the whole record.
TEST(RecordDecision, TheRecordListsEveryEntryOrIsNotWritten) {
  EXPECT_TRUE(record_can_list(facts_of(PathKind::file)));
  EXPECT_TRUE(record_can_list(facts_of(PathKind::folder)));
  EXPECT_TRUE(record_can_list(facts_of(PathKind::link)));
  EXPECT_FALSE(record_can_list(facts_of(PathKind::absent)));
  EXPECT_FALSE(record_can_list(facts_of(PathKind::parent_is_file)));
  EXPECT_FALSE(record_can_list(facts_of(PathKind::unreadable)));
}

}  // namespace
