#include "unpack/entry_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "image/stamp.h"

namespace {

constexpr uint64_t WRITTEN = 133500000000000000ull;
constexpr uint32_t CHECKSUM = 0x13579bdf;
const uint8_t NAME[] = {'b', 0, '\\', 0, 'c', 0};

FileEntry entry_of(uint32_t checksum = CHECKSUM, uint64_t size = 100,
                   uint32_t flags = ENTRY_FLAG_LAST) {
  return {flags, checksum, size, NAME, 3, nullptr, 0};
}

PathFacts facts_of(PathKind kind, uint64_t size = 100,
                   uint64_t last_write = stamp_last_write_time(WRITTEN, CHECKSUM)) {
  return {kind, 0, size, last_write, 1};
}

// What a content reads as, where the plan asks for it.
constexpr uint32_t UNREAD = 1;  // never asked
constexpr uint32_t SAME = CHECKSUM;
constexpr uint32_t OTHER = CHECKSUM ^ 0x40;
constexpr uint32_t CANNOT_READ = 0;

TEST(EntryPlan, EachEntryIsKeptStampedOrWritten) {
  struct Case {
    const char* what;
    FileEntry entry;
    PathFacts facts;
    bool full_check;
    PlanLook look;
    uint32_t content;  // read where the look asks for it
    EntryDecision decision;
  };
  const uint64_t other_stamp = stamp_last_write_time(WRITTEN, CHECKSUM + 3);
  PathFacts read_only = facts_of(PathKind::file, 100, other_stamp);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  PathFacts behind_junction = facts_of(PathKind::file);
  behind_junction.through_link = true;
  const Case cases[] = {
      {"in place", entry_of(), facts_of(PathKind::file), false, PlanLook::decided, UNREAD,
       EntryDecision::keep},
      {"in place, reached through a junction above it", entry_of(), behind_junction, false,
       PlanLook::decided, UNREAD, EntryDecision::keep},
      {"nothing there", entry_of(), facts_of(PathKind::absent), false, PlanLook::decided, UNREAD,
       EntryDecision::write},
      {"a file where a folder on the way should be", entry_of(), facts_of(PathKind::parent_is_file),
       false, PlanLook::decided, UNREAD, EntryDecision::write},
      {"an entry without a checksum, even in place", entry_of(0), facts_of(PathKind::file), false,
       PlanLook::decided, UNREAD, EntryDecision::write},
      {"the entry's bytes under another stamp", entry_of(),
       facts_of(PathKind::file, 100, other_stamp), false, PlanLook::read_content, SAME,
       EntryDecision::restamp},
      {"read-only, the entry's bytes under another stamp", entry_of(), read_only, false,
       PlanLook::read_content, SAME, EntryDecision::restamp},
      {"other bytes under another stamp", entry_of(), facts_of(PathKind::file, 100, other_stamp),
       false, PlanLook::read_content, OTHER, EntryDecision::write},
      {"another size", entry_of(), facts_of(PathKind::file, 99), false, PlanLook::read_content,
       OTHER, EntryDecision::write},
      {"a folder where the file was", entry_of(), facts_of(PathKind::folder), false,
       PlanLook::read_content, CANNOT_READ, EntryDecision::write},
      {"something that cannot be read", entry_of(), facts_of(PathKind::unreadable), false,
       PlanLook::read_content, CANNOT_READ, EntryDecision::write},
      // The rule alone: the plan's step reads no content through a link (none, as for a folder),
      // so that a link there is written over and what it leads to is never stamped.
      {"a link to a file with the entry's bytes", entry_of(), facts_of(PathKind::link), false,
       PlanLook::read_content, SAME, EntryDecision::restamp},
      {"a link to other bytes", entry_of(), facts_of(PathKind::link), false, PlanLook::read_content,
       OTHER, EntryDecision::write},
      {"in place, full check, right bytes", entry_of(), facts_of(PathKind::file), true,
       PlanLook::read_content, SAME, EntryDecision::keep},
      {"in place, full check, other bytes", entry_of(), facts_of(PathKind::file), true,
       PlanLook::read_content, OTHER, EntryDecision::write},
      {"another stamp, full check, right bytes", entry_of(),
       facts_of(PathKind::file, 100, other_stamp), true, PlanLook::read_content, SAME,
       EntryDecision::restamp},
      {"nothing there, full check", entry_of(), facts_of(PathKind::absent), true, PlanLook::decided,
       UNREAD, EntryDecision::write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanFinding finding = plan_entry(c.entry, c.facts, c.full_check);
    ASSERT_EQ(finding.look, c.look);
    EntryDecision decision = finding.look == PlanLook::decided
                                 ? finding.decision
                                 : plan_from_content(c.entry, c.facts, c.full_check, c.content);
    EXPECT_EQ(decision, c.decision);
  }
}

TEST(EntryPlan, TheSummarySaysWhatTheExtractionNeeds) {
  struct Planned {
    FileEntry entry;
    EntryDecision decision;
    bool last;
    bool ends;
  };
  struct Case {
    const char* what;
    std::vector<Planned> planned;
    PlanSummary summary;
  };
  FileEntry empty = entry_of(CHECKSUM, 0, 0);
  FileEntry longer = {0, CHECKSUM, 5, NAME, 17, nullptr, 0};
  const Case cases[] = {
      {"nothing planned: the table failed first", {}, {0, true, false, true, 0}},
      {"every entry written",
       {{entry_of(), EntryDecision::write, false, false},
        {longer, EntryDecision::write, true, true}},
       {2, false, true, true, 17}},
      {"only empty files to write",
       {{empty, EntryDecision::write, true, true}},
       {1, false, false, true, 3}},
      {"one kept, one stamped again",
       {{entry_of(), EntryDecision::keep, false, false},
        {entry_of(), EntryDecision::restamp, true, true}},
       {2, false, false, false, 3}},
      {"bytes after the last entry",
       {{entry_of(), EntryDecision::write, true, false}},
       {1, true, true, true, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanSummary summary = begin_plan_summary();
    for (const Planned& p : c.planned) {
      add_planned_entry(&summary, p.entry, p.decision, p.last, p.ends);
    }
    EXPECT_EQ(summary.entries, c.summary.entries);
    EXPECT_EQ(summary.table_fails_after, c.summary.table_fails_after);
    EXPECT_EQ(summary.content_needed, c.summary.content_needed);
    EXPECT_EQ(summary.writes_every_entry, c.summary.writes_every_entry);
    EXPECT_EQ(summary.longest_name_units, c.summary.longest_name_units);
  }
  EXPECT_TRUE(plan_takes_entry(entry_of()));
  EXPECT_FALSE(plan_takes_entry(entry_of(CHECKSUM, 1, ENTRY_FLAG_AUX_STRING)));
}

}  // namespace
