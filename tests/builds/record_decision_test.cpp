#include "builds/record_decision.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t OWN = 0x00000000000000b2ull;
constexpr uint64_t PREVIOUS = 0x00000000000000a1ull;
constexpr uint64_t WRITTEN = 133400000000000123ull;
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

TEST(RecordDecision, APreviousFileGoesOnlyUnchangedAndUnderItsOwnName) {
  const RecordEntry recorded = {NAME, 3, 64, WRITTEN};
  struct Case {
    const char* what;
    bool in_table;
    PathFacts facts;
    PreviousFile outcome;
  };
  PathFacts read_only = facts_of(PathKind::file);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  PathFacts behind_link = facts_of(PathKind::file);
  behind_link.through_link = true;
  PathFacts junction = facts_of(PathKind::link);
  junction.attributes = PATH_ATTRIBUTE_DIRECTORY;
  junction.reparse_tag = PATH_REPARSE_TAG_MOUNT_POINT;
  PathFacts file_link = facts_of(PathKind::link);
  file_link.reparse_tag = PATH_REPARSE_TAG_SYMLINK;
  PathFacts link_behind_link = file_link;
  link_behind_link.through_link = true;
  const Case cases[] = {
      {"this build holds it too", true, facts_of(PathKind::file, 1, 1), PreviousFile::this_builds},
      {"unchanged", false, facts_of(PathKind::file), PreviousFile::remove},
      // Its removal then fails on a system that refuses to delete a read-only file.
      {"unchanged and read-only", false, read_only, PreviousFile::remove},
      {"gone already", false, facts_of(PathKind::absent), PreviousFile::gone},
      {"a file where a folder on the way should be", false, facts_of(PathKind::parent_is_file),
       PreviousFile::gone},
      {"grown", false, facts_of(PathKind::file, 65), PreviousFile::kept_changed},
      {"touched", false, facts_of(PathKind::file, 64, WRITTEN + 1), PreviousFile::kept_changed},
      {"a symbolic link to a file in its place", false, file_link, PreviousFile::kept_changed},
      {"a symbolic link behind a link", false, link_behind_link, PreviousFile::kept_behind_link},
      {"behind a link", false, behind_link, PreviousFile::kept_behind_link},
      {"a folder where the file was", false, facts_of(PathKind::folder), PreviousFile::kept_in_use},
      {"a junction where the file was", false, junction, PreviousFile::kept_in_use},
      {"held open without sharing its deletion", false, facts_of(PathKind::unreadable),
       PreviousFile::kept_in_use},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviousFile outcome = previous_file(c.in_table, c.facts, recorded);
    EXPECT_EQ(outcome, c.outcome);
    bool kept = outcome == PreviousFile::kept_in_use || outcome == PreviousFile::kept_behind_link ||
                outcome == PreviousFile::kept_changed;
    EXPECT_EQ(previous_file_reason(outcome) != nullptr, kept);
    // What stays is not listed again: the next start takes it for the application's own.
    EXPECT_FALSE(record_lists_previous_file(outcome, true));
  }
}

TEST(RecordDecision, TheRecordListsEveryEntryOrIsNotWritten) {
  EXPECT_TRUE(record_can_list(facts_of(PathKind::file)));
  EXPECT_TRUE(record_can_list(facts_of(PathKind::folder)));
  EXPECT_TRUE(record_can_list(facts_of(PathKind::link)));
  EXPECT_FALSE(record_can_list(facts_of(PathKind::absent)));
  EXPECT_FALSE(record_can_list(facts_of(PathKind::parent_is_file)));
  EXPECT_FALSE(record_can_list(facts_of(PathKind::unreadable)));
}

}  // namespace
