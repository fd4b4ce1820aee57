/*
 * Checks the clean-up's decisions as functions of plain values: each test hands in facts about a
 * path, a process or a name and compares the answer, with no file system behind it. The decisions
 * follow the path of a clean-up: an entry is taken from the budget, its name is sorted into a
 * CleanUpName, clean_up_look turns name, kind and depth into an action, and the verdict functions
 * settle whether the file goes. Where something is kept, a CleanUpKeep says why. The budget
 * carries state from one call to the next, so the order of calls matters there.
 */
#include "builds/clean_up_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_text.h"

namespace {

using Text = std::basic_string<Utf16>;

constexpr uint64_t WRITTEN = 133400000000000123ull;

// The defaults are the size and time that the recorded entry of the last test has, so a case that
// changes one argument differs from the record in that alone.
PathFacts facts_of(PathKind kind, uint64_t size = 64, uint64_t last_write = WRITTEN) {
  return {kind, 0, size, last_write, 1};
}

TEST(CleanUpDecision, OneBudgetOfEntriesServesEveryPhase) {
  CleanUpBudget budget = begin_clean_up_budget();
  // i + 1 stops the loop one short of the budget: of 65,536 entries it takes 65,535.
  for (uint32_t i = 0; i + 1 < CLEAN_UP_ENTRY_BUDGET; ++i) {
    ASSERT_TRUE(take_clean_up_entry(&budget, CleanUpPhase::own_folder));
  }
  // An own folder of 65,535 entries leaves one for older builds' folders.
  EXPECT_TRUE(take_clean_up_entry(&budget, CleanUpPhase::old_builds));
  // A spent budget refuses whichever phase asks, the own folder included; a count kept for each
  // phase would still say yes here.
  EXPECT_FALSE(take_clean_up_entry(&budget, CleanUpPhase::old_builds));
  EXPECT_FALSE(take_clean_up_entry(&budget, CleanUpPhase::staging_folders));
  EXPECT_FALSE(take_clean_up_entry(&budget, CleanUpPhase::own_folder));
}

TEST(CleanUpDecision, ATemporaryFileIsStaleOnceItsMakerCannotRun) {
  constexpr uint64_t MADE = 1000;
  struct Case {
    const char* what;
    MakerFacts maker;
    bool may_run;
  };
  // The flags read, in order: this launcher itself, process opened, opening refused, still
  // running, start time known; the start time comes last. With the file made at 1000, a process
  // started at 999 or 1000 may be its maker, while one started at 1001 merely has the same id. An
  // unknown start counts as yes, so that a file still being written is not taken.
  const Case cases[] = {
      {"this launcher", {true, false, false, false, false, 0}, true},
      {"gone", {false, false, false, false, false, 0}, false},
      {"not ours to open", {false, false, true, false, false, 0}, true},
      {"running since before the file", {false, true, false, true, true, MADE - 1}, true},
      {"running since the very moment", {false, true, false, true, true, MADE}, true},
      {"an id given again since", {false, true, false, true, true, MADE + 1}, false},
      {"running, start unknown", {false, true, false, true, false, 0}, true},
      {"ended, but still open somewhere", {false, true, false, false, true, MADE - 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(maker_may_run(c.maker, MADE), c.may_run);
  }
}

TEST(CleanUpDecision, OnlyTemporariesOfThePackagesNamesCount) {
  const std::vector<Text> names = {text_of(u"app.exe"), text_of(u"lib\\x.dll")};
  std::vector<std::vector<uint8_t>> bytes;
  for (const Text& name : names) bytes.push_back(stored(name));
  uint32_t slot_count = name_index_slots(2);
  std::vector<uint32_t> slots(slot_count);
  const uint8_t* stored_names[2];
  uint32_t units[2];
  NameIndex index;
  start_name_index(&index, slots.data(), slot_count, stored_names, units);
  for (size_t i = 0; i < names.size(); ++i) {
    add_name(&index, bytes[i].data(), static_cast<uint32_t>(names[i].size()));
  }
  struct Case {
    const char16_t* relative;
    bool with_index;
    bool counts;
    uint32_t owner;
  };
  // The record and the mark are the launcher's own names and count without an index, but only
  // directly in the folder, not under sub. A name of the package needs the index, where the whole
  // relative path is looked up in either letter case.
  const Case cases[] = {
      {u"app.exe.tmp42", true, true, 42},
      {u"APP.EXE.tmp42", true, true, 42},
      {u"lib\\x.dll.tmp7", true, true, 7},
      {u"onefile-build.record.tmp9", false, true, 9},
      {u"onefile-unflushed.marker.tmp9", false, true, 9},
      {u"app.exe.tmp42", false, false, 0},
      {u"notes.txt.tmp3", true, false, 0},
      {u"sub\\onefile-build.record.tmp9", true, false, 0},
      {u"app.exe.tmp", true, false, 0},
      {u"app.exe.tmpx", true, false, 0},
      {u".tmp5", true, false, 0},
  };
  for (const Case& c : cases) {
    Text relative = text_of(c.relative);
    SCOPED_TRACE(std::string(relative.begin(), relative.end()));
    // For lib\x.dll.tmp7 the separator is at 3, so the leaf starts at 4 and has 14 - 4 = 10 units.
    // A name without a separator is its own leaf and starts at 0.
    size_t leaf = relative.rfind(U16('\\'));
    leaf = leaf == Text::npos ? 0 : leaf + 1;
    uint32_t owner = 0;
    EXPECT_EQ(
        names_package_temporary(relative.data() + leaf, relative.size() - leaf, relative.data(),
                                relative.size(), c.with_index ? &index : nullptr, &owner),
        c.counts);
    if (c.counts) {
      EXPECT_EQ(owner, c.owner);
    }
  }
}

TEST(CleanUpDecision, OnlyThisBuildsOwnStagingFoldersAreLookedAt) {
  const Text target = text_of(u"app-00000000000000b2");
  struct Case {
    const char16_t* name;
    PathKind kind;
    bool staging;
  };
  // Name and kind both have to fit: the target's name with a temporary suffix, on a real folder. A
  // file or a link of the very same name is passed over.
  const Case cases[] = {
      {u"app-00000000000000b2.tmp55", PathKind::folder, true},
      {u"APP-00000000000000B2.tmp55", PathKind::folder, true},
      {u"app-00000000000000b2.tmp55", PathKind::file, false},
      {u"app-00000000000000b2.tmp55", PathKind::link, false},
      // An older build's, left by its killed first start.
      {u"app-00000000000000a1.tmp55", PathKind::folder, false},
      {u"app-00000000000000b2.old55", PathKind::folder, false},
      {u"app-00000000000000b2", PathKind::folder, false},
  };
  for (const Case& c : cases) {
    Text name = text_of(c.name);
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    uint32_t owner = 0;
    EXPECT_EQ(names_staging_sibling(name.data(), name.size(), facts_of(c.kind), target.data(),
                                    target.size(), &owner),
              c.staging);
    if (c.staging) {
      EXPECT_EQ(owner, 55u);
    }
  }
}

TEST(CleanUpDecision, AnOlderBuildsFolderIsWalkedOnlyWhenItIsOursIdleAndInPlace) {
  // Whose folder it is comes first: one that is not this application's is left untouched even when
  // it is idle and in place.
  EXPECT_EQ(old_build_step(false, FolderUse::idle, true), OldBuild::untouched);
  EXPECT_EQ(old_build_step(true, FolderUse::launcher_running, true), OldBuild::in_use);
  EXPECT_EQ(old_build_step(true, FolderUse::program_running, true), OldBuild::in_use);
  EXPECT_EQ(old_build_step(true, FolderUse::idle, false), OldBuild::not_in_place);
  EXPECT_EQ(old_build_step(true, FolderUse::idle, true), OldBuild::walk);
  EXPECT_TRUE(old_build_folder_goes(true, false));
  EXPECT_FALSE(old_build_folder_goes(true, true));
  EXPECT_FALSE(old_build_folder_goes(false, false));
  EXPECT_TRUE(walked_folder_goes(true, true));
  EXPECT_FALSE(walked_folder_goes(false, true));
  EXPECT_FALSE(walked_folder_goes(true, false));
}

TEST(CleanUpDecision, ANameIsAStaleTemporaryTheMarkRecordedOrOther) {
  const Text mark = text_of(u"onefile-unflushed.marker");
  const Text deep_mark = text_of(u"sub\\onefile-unflushed.marker");
  const Text other = text_of(u"a.txt");
  // The last argument would make the name a recorded one, yet the stale temporary wins.
  EXPECT_EQ(clean_up_name(true, false, other.data(), other.size(), true),
            CleanUpName::stale_temporary);
  // While its maker may still run, a temporary file is merely other and so is not removed as
  // stale.
  EXPECT_EQ(clean_up_name(true, true, other.data(), other.size(), false), CleanUpName::other);
  EXPECT_EQ(clean_up_name(false, false, mark.data(), mark.size(), true), CleanUpName::flush_mark);
  EXPECT_EQ(clean_up_name(false, false, deep_mark.data(), deep_mark.size(), false),
            CleanUpName::other);
  EXPECT_EQ(clean_up_name(false, false, other.data(), other.size(), true), CleanUpName::recorded);
  const Text record = text_of(u"onefile-build.record");
  // The walk steps over the record in the build's root, because the record has to outlast the
  // files it vouches for. A file of that name one level down gets no such treatment.
  EXPECT_TRUE(clean_up_passes_over(0, record.data(), record.size()));
  EXPECT_FALSE(clean_up_passes_over(1, record.data(), record.size()));
  EXPECT_FALSE(clean_up_passes_over(0, other.data(), other.size()));
}

TEST(CleanUpDecision, WhatTheWalkDoesWithEachEntry) {
  struct Case {
    const char* what;
    bool old_build;
    uint32_t depth;
    PathFacts facts;
    CleanUpName name;
    CleanUpAction action;
    CleanUpKeep keep;
  };
  PathFacts symlink = facts_of(PathKind::link);
  symlink.reparse_tag = PATH_REPARSE_TAG_SYMLINK;
  PathFacts junction = facts_of(PathKind::link);
  junction.reparse_tag = PATH_REPARSE_TAG_MOUNT_POINT;
  PathFacts placeholder = facts_of(PathKind::link);
  // This tag is neither a symbolic link's nor a mount point's, so the entry is not removed as a
  // link although its kind says link, not even under a recorded name.
  placeholder.reparse_tag = 0x9000001A;
  const CleanUpKeep none = CleanUpKeep::none;
  // In the own folder only a stale temporary is removed, and what stays gets no reason except a
  // folder too deep. In an old build whatever is kept gets a reason; an entry already gone needs
  // none. Depth counts from 0: a folder at 62 is still entered, one at 63 is not.
  const Case cases[] = {
      {"own folder: a stale temporary", false, 0, facts_of(PathKind::file),
       CleanUpName::stale_temporary, CleanUpAction::remove_stale_temporary, none},
      {"own folder: a file of its own", false, 0, facts_of(PathKind::file), CleanUpName::other,
       CleanUpAction::leave, none},
      {"own folder: a recorded file", false, 0, facts_of(PathKind::file), CleanUpName::recorded,
       CleanUpAction::leave, none},
      {"own folder: the mark", false, 0, facts_of(PathKind::file), CleanUpName::flush_mark,
       CleanUpAction::leave, none},
      {"own folder: a link", false, 0, symlink, CleanUpName::other, CleanUpAction::leave, none},
      {"own folder: a folder", false, 3, facts_of(PathKind::folder), CleanUpName::other,
       CleanUpAction::descend, none},
      {"own folder: a folder too deep", false, 63, facts_of(PathKind::folder), CleanUpName::other,
       CleanUpAction::keep, CleanUpKeep::too_deep},
      {"old build: a recorded file", true, 2, facts_of(PathKind::file), CleanUpName::recorded,
       CleanUpAction::check_package_file, none},
      {"old build: the application's own file", true, 0, facts_of(PathKind::file),
       CleanUpName::other, CleanUpAction::keep, CleanUpKeep::not_the_packages},
      {"old build: a stale temporary", true, 1, facts_of(PathKind::file),
       CleanUpName::stale_temporary, CleanUpAction::remove_stale_temporary, none},
      {"old build: the mark", true, 0, facts_of(PathKind::file), CleanUpName::flush_mark,
       CleanUpAction::remove_flush_mark, none},
      {"old build: a symbolic link", true, 1, symlink, CleanUpName::other,
       CleanUpAction::remove_link, none},
      {"old build: a junction", true, 0, junction, CleanUpName::other, CleanUpAction::remove_link,
       none},
      {"old build: a placeholder of a cloud file", true, 0, placeholder, CleanUpName::recorded,
       CleanUpAction::keep, CleanUpKeep::not_a_link},
      {"old build: a folder", true, 62, facts_of(PathKind::folder), CleanUpName::other,
       CleanUpAction::descend, none},
      {"old build: a folder too deep", true, 63, facts_of(PathKind::folder), CleanUpName::other,
       CleanUpAction::keep, CleanUpKeep::too_deep},
      {"old build: gone meanwhile", true, 0, facts_of(PathKind::absent), CleanUpName::recorded,
       CleanUpAction::leave, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CleanUpLook look = clean_up_look({c.old_build, c.depth, c.facts, c.name});
    EXPECT_EQ(look.action, c.action);
    EXPECT_EQ(look.keep, c.keep);
    EXPECT_EQ(clean_up_keep_reason(look.keep) != nullptr, c.keep != none);
  }
}

TEST(CleanUpDecision, ARecordedFileGoesOnlyUnchangedAndInPlace) {
  const uint8_t name[] = {'a', 0};
  const RecordEntry recorded = {name, 1, 64, WRITTEN};
  PathFacts read_only = facts_of(PathKind::file);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  struct Case {
    const char* what;
    bool started;
    bool opened;
    PathFacts facts;
    CleanUpKeep keep;
  };
  // A started launcher or a failed open keeps the file although its facts match. Otherwise kind,
  // size and time have to match exactly: 65 bytes for 64, or a time lower by one, is a change.
  // Read-only is no change here; whether such a file can be removed shows when it is tried.
  const Case cases[] = {
      {"unchanged", false, true, facts_of(PathKind::file), CleanUpKeep::none},
      {"unchanged and read-only", false, true, read_only, CleanUpKeep::none},
      {"a launcher of the build started meanwhile", true, true, facts_of(PathKind::file),
       CleanUpKeep::in_use_or_elsewhere},
      {"held open, or behind a link", false, false, facts_of(PathKind::file),
       CleanUpKeep::in_use_or_elsewhere},
      {"grown", false, true, facts_of(PathKind::file, 65), CleanUpKeep::changed},
      {"touched, a copy with another time", false, true, facts_of(PathKind::file, 64, WRITTEN - 1),
       CleanUpKeep::changed},
      {"a folder now", false, true, facts_of(PathKind::folder), CleanUpKeep::changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(package_file_verdict(c.started, c.opened, c.facts, recorded), c.keep);
  }
  EXPECT_EQ(stale_temporary_verdict(true), CleanUpKeep::stale_not_removable);
  EXPECT_EQ(stale_temporary_verdict(false), CleanUpKeep::none);
}

}  // namespace
