#include "unpack/staged_publish.h"

#include "paths/wide_path.h"

StagingStart staging_start(const StagingFacts& facts) {
  if (facts.tried || !path_is_absent(facts.target)) return StagingStart::one_by_one;
  // Beside "C:\a\" would be inside it.
  if (facts.target_units == 0 || facts.target_ends_in_separator) return StagingStart::separator;
  // A folder that appeared and went while the plan was made.
  if (!facts.writes_every_entry) return StagingStart::file_in_place;
  if (facts.target_units + facts.suffix_units + 1 + facts.longest_name_units + 1 >
      WIDE_PATH_UNITS) {
    return StagingStart::paths_too_long;
  }
  return StagingStart::build_aside;
}

const char* staging_refusal(StagingStart start) {
  switch (start) {
    case StagingStart::separator:
      return "the target's path ends in a separator";
    case StagingStart::file_in_place:
      return "a file of the table was already in place";
    case StagingStart::paths_too_long:
      return "the files' paths there would be too long";
    case StagingStart::one_by_one:
    case StagingStart::build_aside:
      break;
  }
  return nullptr;
}

bool staged_rename_may_retry(const PathFacts& target_now, LockFailure failure) {
  // A target that stands now was published by another launcher: waiting does not change that.
  return path_is_absent(target_now) && folder_failure_may_pass(failure);
}

StagedPublish staged_publish(const PathFacts& target_now, bool their_target_complete) {
  if (!staged_rename_lost(target_now)) return StagedPublish::move_each;
  return their_target_complete ? StagedPublish::use_theirs : StagedPublish::move_each_after_loss;
}

namespace {

StagedRemoval removal_of(const PathFacts& facts, PathKind kind) {
  if (path_is_absent(facts)) return StagedRemoval::gone;
  // A link in the name's place or on the way would resolve elsewhere.
  return path_in_place(facts, kind) ? StagedRemoval::remove : StagedRemoval::keep;
}

}  // namespace

StagedRemoval staged_root_removal(const PathFacts& facts) {
  if (path_is_absent(facts)) return StagedRemoval::gone;
  return facts.kind == PathKind::folder ? StagedRemoval::remove : StagedRemoval::keep;
}

StagedRemoval staged_file_removal(const PathFacts& facts) {
  return removal_of(facts, PathKind::file);
}

StagedRemoval staged_folder_removal(const PathFacts& facts) {
  return removal_of(facts, PathKind::folder);
}
