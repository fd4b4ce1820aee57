#include "unpack/probe_verdict.h"

#include <gtest/gtest.h>

#include <vector>

#include "image/stamp.h"

namespace {

constexpr uint64_t WRITTEN = 133500000000000000ull;
constexpr uint32_t CHECKSUM = 0x2468ace1;
const uint8_t NAME[] = {'a', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0};

FileEntry entry_of(uint32_t flags = 0, uint32_t checksum = CHECKSUM, uint64_t size = 4096) {
  return {flags, checksum, size, NAME, 5, nullptr, 0};
}

PathFacts facts_of(PathKind kind, uint64_t size = 4096,
                   uint64_t last_write = stamp_last_write_time(WRITTEN, CHECKSUM)) {
  return {kind, 0, size, last_write, 1};
}

TEST(ProbeVerdict, AFileCountsAsTheEntryByItsKindSizeAndStamp) {
  struct Case {
    const char* what;
    FileEntry entry;
    PathFacts facts;
    bool full_check;
    ProbeLook look;
    ProbeMiss why;  // where it misses
  };
  PathFacts read_only = facts_of(PathKind::file);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  PathFacts behind_junction = facts_of(PathKind::file);
  behind_junction.through_link = true;
  PathFacts junction = facts_of(PathKind::link);
  junction.reparse_tag = PATH_REPARSE_TAG_MOUNT_POINT;
  const Case cases[] = {
      {"the entry's file", entry_of(), facts_of(PathKind::file), false, ProbeLook::carries,
       ProbeMiss::missing},
      {"the same under a full check", entry_of(), facts_of(PathKind::file), true,
       ProbeLook::check_content, ProbeMiss::content_differs},
      {"read-only, and right", entry_of(), read_only, false, ProbeLook::carries,
       ProbeMiss::missing},
      {"reached through a junction above it", entry_of(), behind_junction, false,
       ProbeLook::carries, ProbeMiss::missing},
      {"stamped in another second", entry_of(),
       facts_of(PathKind::file, 4096, stamp_last_write_time(WRITTEN + 7 * STAMP_MODULUS, CHECKSUM)),
       false, ProbeLook::carries, ProbeMiss::missing},
      {"nothing there", entry_of(), facts_of(PathKind::absent), false, ProbeLook::misses,
       ProbeMiss::missing},
      {"a file where a folder on the way should be", entry_of(), facts_of(PathKind::parent_is_file),
       false, ProbeLook::misses, ProbeMiss::missing},
      {"a folder where the file was", entry_of(), facts_of(PathKind::folder), false,
       ProbeLook::misses, ProbeMiss::not_a_file},
      {"a symbolic link in its place", entry_of(), facts_of(PathKind::link), false,
       ProbeLook::misses, ProbeMiss::not_a_file},
      {"a junction in its place", entry_of(), junction, false, ProbeLook::misses,
       ProbeMiss::not_a_file},
      {"something whose facts cannot be read", entry_of(), facts_of(PathKind::unreadable), false,
       ProbeLook::misses, ProbeMiss::unreadable},
      {"one byte longer", entry_of(), facts_of(PathKind::file, 4097), false, ProbeLook::misses,
       ProbeMiss::size_differs},
      {"another stamp", entry_of(),
       facts_of(PathKind::file, 4096, stamp_last_write_time(WRITTEN, CHECKSUM + 1)), false,
       ProbeLook::misses, ProbeMiss::stamp_differs},
      {"an entry with an auxiliary string", entry_of(ENTRY_FLAG_AUX_STRING),
       facts_of(PathKind::file), false, ProbeLook::misses, ProbeMiss::always_unpacked},
      {"an entry without a checksum, even where nothing stands", entry_of(0, 0),
       facts_of(PathKind::absent), false, ProbeLook::misses, ProbeMiss::always_unpacked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeFinding finding = probe_entry(c.entry, c.facts, c.full_check);
    EXPECT_EQ(finding.look, c.look);
    if (c.look != ProbeLook::carries) {
      EXPECT_EQ(finding.why, c.why);
    }
  }
}

TEST(ProbeVerdict, TheFullCheckTrustsOnlyTheContent) {
  EXPECT_EQ(probe_content(entry_of(), CHECKSUM).look, ProbeLook::carries);
  ProbeFinding other = probe_content(entry_of(), CHECKSUM ^ 0x100);
  EXPECT_EQ(other.look, ProbeLook::misses);
  EXPECT_EQ(other.why, ProbeMiss::content_differs);
  // A file that cannot be read gives no checksum.
  EXPECT_EQ(probe_content(entry_of(), 0).why, ProbeMiss::content_differs);
}

ProbeStep carried(bool last = false, bool ends = true) {
  return {true, true, {ProbeLook::carries, ProbeMiss::missing}, last, ends};
}

TEST(ProbeVerdict, TheWalkStopsAtItsFirstMiss) {
  struct Case {
    const char* what;
    uint64_t table_size;
    std::vector<ProbeStep> steps;
    bool hit;
    ProbeMiss why;
    uint64_t files;
  };
  const ProbeStep unread = {false, false, {ProbeLook::carries, ProbeMiss::missing}, false, false};
  const ProbeStep too_long = {true, false, {ProbeLook::carries, ProbeMiss::missing}, true, true};
  const ProbeStep changed = {true, true, {ProbeLook::misses, ProbeMiss::size_differs}, false, true};
  const ProbeStep unchecked = {
      true, true, {ProbeLook::check_content, ProbeMiss::content_differs}, true, true};
  const Case cases[] = {
      {"every file in place", 64, {carried(), carried(), carried(true)}, true, ProbeMiss::table, 3},
      {"no table", 0, {}, false, ProbeMiss::table, 0},
      {"a first miss wins over a damaged table after it",
       64,
       {carried(), changed, unread},
       false,
       ProbeMiss::size_differs,
       1},
      {"a damaged entry", 64, {carried(), unread}, false, ProbeMiss::table, 1},
      {"bytes after the last entry",
       64,
       {carried(), carried(true, false)},
       false,
       ProbeMiss::table,
       2},
      {"a path that does not fit", 64, {too_long}, false, ProbeMiss::path_too_long, 0},
      {"a content left unchecked never counts",
       64,
       {unchecked},
       false,
       ProbeMiss::content_differs,
       0},
      {"nothing after the verdict counts", 64, {carried(true), changed}, true, ProbeMiss::table, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeVerdict verdict = begin_probe_verdict(c.table_size);
    for (const ProbeStep& step : c.steps) add_probe_step(&verdict, step);
    EXPECT_TRUE(verdict.decided);
    EXPECT_EQ(verdict.hit, c.hit);
    if (!c.hit) {
      EXPECT_EQ(verdict.why, c.why);
    }
    EXPECT_EQ(verdict.files, c.files);
  }
}

}  // namespace
