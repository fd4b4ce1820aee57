#include "unpack/staged_publish.h"

#include <gtest/gtest.h>

#include "paths/wide_path.h"

namespace {

PathFacts facts_of(PathKind kind) { return {kind, 0, 0, 133500000000000000ull, 1}; }

StagingFacts first_start() { return {false, facts_of(PathKind::absent), 20, false, true, 9, 30}; }

TEST(StagedPublish, AFirstStartBuildsAsideOnlyWhereNothingStands) {
  struct Case {
    const char* what;
    StagingFacts facts;
    StagingStart start;
  };
  StagingFacts tried = first_start();
  tried.tried = true;
  StagingFacts folder_there = first_start();
  folder_there.target = facts_of(PathKind::folder);
  StagingFacts file_there = first_start();
  file_there.target = facts_of(PathKind::file);
  StagingFacts link_there = first_start();
  link_there.target = facts_of(PathKind::link);
  StagingFacts unreadable = first_start();
  unreadable.target = facts_of(PathKind::unreadable);
  StagingFacts under_a_file = first_start();
  under_a_file.target = facts_of(PathKind::parent_is_file);
  StagingFacts separator = first_start();
  separator.target_ends_in_separator = true;
  StagingFacts empty = first_start();
  empty.target_units = 0;
  StagingFacts kept = first_start();
  kept.writes_every_entry = false;
  StagingFacts fits = first_start();
  fits.longest_name_units = WIDE_PATH_UNITS - 20 - 9 - 2;
  StagingFacts too_long = fits;
  ++too_long.longest_name_units;
  const Case cases[] = {
      {"nothing there", first_start(), StagingStart::build_aside},
      {"tried once this run", tried, StagingStart::one_by_one},
      {"the target's folder there", folder_there, StagingStart::one_by_one},
      {"a file in the target's place", file_there, StagingStart::one_by_one},
      {"a link in the target's place", link_there, StagingStart::one_by_one},
      {"something unreadable in the target's place", unreadable, StagingStart::one_by_one},
      {"a file where a folder above the target should be", under_a_file, StagingStart::build_aside},
      {"a target ending in a separator", separator, StagingStart::separator},
      {"no target at all", empty, StagingStart::separator},
      {"a file of the table appeared meanwhile", kept, StagingStart::file_in_place},
      {"the longest path just fits", fits, StagingStart::build_aside},
      {"one unit more", too_long, StagingStart::paths_too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StagingStart start = staging_start(c.facts);
    EXPECT_EQ(start, c.start);
    bool traced_why = start != StagingStart::one_by_one && start != StagingStart::build_aside;
    EXPECT_EQ(staging_refusal(start) != nullptr, traced_why);
  }
}

TEST(StagedPublish, ALostRenameUsesTheirTargetOnlyWhereItIsComplete) {
  struct Case {
    const char* what;
    PathKind target_now;
    LockFailure failure;
    bool complete;
    bool retried;
    StagedPublish publish;
  };
  const Case cases[] = {
      {"a file inside held open a moment", PathKind::absent, LockFailure::access_denied, false,
       true, StagedPublish::move_each},
      {"another failure", PathKind::absent, LockFailure::other, false, false,
       StagedPublish::move_each},
      {"another launcher published a complete folder", PathKind::folder, LockFailure::access_denied,
       true, false, StagedPublish::use_theirs},
      {"another launcher published part of it", PathKind::folder, LockFailure::sharing_violation,
       false, false, StagedPublish::move_each_after_loss},
      {"a file in the target's place", PathKind::file, LockFailure::access_denied, false, false,
       StagedPublish::move_each_after_loss},
      {"a link in the target's place", PathKind::link, LockFailure::access_denied, false, false,
       StagedPublish::move_each_after_loss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(staged_rename_may_retry(facts_of(c.target_now), c.failure), c.retried);
    EXPECT_EQ(staged_publish(facts_of(c.target_now), c.complete), c.publish);
  }
}

TEST(StagedPublish, ItsRemovalTakesOnlyPlainFilesAndFoldersInPlace) {
  struct Case {
    const char* what;
    PathFacts facts;
    StagedRemoval root;
    StagedRemoval file;
    StagedRemoval folder;
  };
  PathFacts behind_link = facts_of(PathKind::file);
  behind_link.through_link = true;
  PathFacts folder_behind_link = facts_of(PathKind::folder);
  folder_behind_link.through_link = true;
  PathFacts junction = facts_of(PathKind::link);
  junction.reparse_tag = PATH_REPARSE_TAG_MOUNT_POINT;
  PathFacts read_only = facts_of(PathKind::file);
  read_only.attributes = PATH_ATTRIBUTE_READ_ONLY;
  const StagedRemoval gone = StagedRemoval::gone;
  const StagedRemoval remove = StagedRemoval::remove;
  const StagedRemoval keep = StagedRemoval::keep;
  const Case cases[] = {
      {"nothing there", facts_of(PathKind::absent), gone, gone, gone},
      {"a file where a folder on the way should be", facts_of(PathKind::parent_is_file), gone, gone,
       gone},
      {"a plain file", facts_of(PathKind::file), keep, remove, keep},
      {"a read-only file", read_only, keep, remove, keep},
      {"a plain folder", facts_of(PathKind::folder), remove, keep, remove},
      {"a file behind a link", behind_link, keep, keep, keep},
      {"a folder behind a link", folder_behind_link, remove, keep, keep},
      {"a symbolic link", facts_of(PathKind::link), keep, keep, keep},
      {"a junction", junction, keep, keep, keep},
      {"something unreadable", facts_of(PathKind::unreadable), keep, keep, keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(staged_root_removal(c.facts), c.root);
    EXPECT_EQ(staged_file_removal(c.facts), c.file);
    EXPECT_EQ(staged_folder_removal(c.facts), c.folder);
  }
}

}  // namespace
