// The rules of the folder built aside (unpack/staged_folder.h): whether a first start builds
// the target in a private folder beside it, what is done where renaming that folder into place
// fails, and what its removal may take. Pure, so that the host tests try every state of the
// target and of the staged folder; the caller gathers the facts and acts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/path_facts.h"
#include "unpack/passing_lock.h"

struct StagingFacts {
  bool tried;  // this run built aside once already: at most once per run
  PathFacts target;
  size_t target_units;
  bool target_ends_in_separator;
  bool writes_every_entry;  // the plan
  size_t suffix_units;      // of ".tmp<process id>"
  size_t longest_name_units;
};

enum class StagingStart : uint8_t {
  one_by_one,  // the target is there, or this run tried already: nothing is traced
  build_aside,
  separator,       // the target's path ends in a separator
  file_in_place,   // a file of the table was already in place
  paths_too_long,  // the files' paths there would not fit
};

StagingStart staging_start(const StagingFacts& facts);
// Why a first start does not build aside, for the trace; null for one_by_one and build_aside.
const char* staging_refusal(StagingStart start);

// After a failed rename of the staged folder to the target: try again while the target is
// still absent and the failure may pass.
bool staged_rename_may_retry(const PathFacts& target_now, LockFailure failure);

enum class StagedPublish : uint8_t {
  use_theirs,            // another launcher published a complete target: the staged folder goes
  move_each_after_loss,  // another launcher published first: each staged file moved into place
  move_each,             // the folder cannot be renamed: each staged file moved into place
};

// `target_now`: the target after the rename failed; `their_target_complete`: whether it holds
// every file (asked only where it stands).
StagedPublish staged_publish(const PathFacts& target_now, bool their_target_complete);
// Whether the target stands after the rename failed: only then is its completeness asked.
inline bool staged_rename_lost(const PathFacts& target_now) { return !path_is_absent(target_now); }

enum class StagedRemoval : uint8_t {
  gone,    // nothing there: as good as removed
  remove,  // ours to remove through a handle on it
  keep,    // something else stands there: it stays, and what holds it with it
};

// The staged folder itself: a plain folder in its place, wherever a link above it leads; what
// lies inside is then judged against where the folder really is.
StagedRemoval staged_root_removal(const PathFacts& facts);
// A name the table holds, inside the staged folder.
StagedRemoval staged_file_removal(const PathFacts& facts);
// The folders between such a file and the staged folder, deepest first; the climb stops at the
// first one kept or not removed (it still holds something).
StagedRemoval staged_folder_removal(const PathFacts& facts);
